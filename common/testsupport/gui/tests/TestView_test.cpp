#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/Screenshot.h"
#include "common/testsupport/gui/TestViewModel.h"
#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/gui/Shell.h"
#include "platform/gui/gtk/GtkShell.h"
#include "platform/window/Messages.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

class FakeService : public ITestViewService {
public:
    std::vector<std::u16string> GetProfiles() override { return profiles; }
    std::u16string GetDocumentsFolder() override { return documents; }
    std::int32_t SetKeepDisplayOn(bool on) override
    {
        saved.push_back(on);
        return result;
    }

    std::vector<std::u16string> profiles{u"Balanced", u"Power saver"};
    std::u16string documents;
    std::int32_t result = 0;
    std::vector<bool> saved;
};

class TestViewModelTest : public ::testing::Test {
protected:
    void SetUp() override { plat::gui::SetDesktopShell(&m_shell); }
    void TearDown() override { plat::gui::SetDesktopShell(nullptr); }

    ScopedStateRoot m_root;
    FakeService m_service;
    plat::ManualClock m_clock;
    plat::gui::RecordingShell m_shell;
};

TEST_F(TestViewModelTest, AMissingFolderIsToldAndExploreGoesToTheShell)
{
    m_service.documents = u"/nowhere/at/all";
    CTestViewModel missing(m_service, m_clock);
    missing.Initialise();
    EXPECT_FALSE(missing.ExploreEnabled());
    missing.Explore(); // disabled: nothing happens
    ASSERT_EQ(m_shell.Calls().size(), 1u);
    EXPECT_EQ(m_shell.Calls()[0].kind, "MessageBox");
    EXPECT_EQ(m_shell.Calls()[0].text, u"The documents folder cannot be found.");
    EXPECT_EQ(m_shell.Calls()[0].type, plat::gui::MB_OK | plat::gui::MB_ICONWARNING);

    const std::string folder = m_root.Path();
    m_service.documents = std::u16string(folder.begin(), folder.end());
    CTestViewModel model(m_service, m_clock);
    model.Initialise();
    ASSERT_TRUE(model.ExploreEnabled());
    model.Explore();
    m_shell.SetShellExecuteResult(ERROR_PATH_NOT_FOUND); // gone since
    model.Explore();
    const auto calls = m_shell.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].kind, "ShellExecute");
    EXPECT_EQ(calls[1].text, u"explore");
    EXPECT_EQ(calls[1].caption, m_service.documents);
    EXPECT_EQ(calls[3].kind, "MessageBox");
    EXPECT_EQ(calls[3].text, u"The documents folder cannot be shown.");
}

TEST_F(TestViewModelTest, ApplyIsEnabledByAChangeAndAFailureIsTold)
{
    CTestViewModel model(m_service, m_clock);
    model.Initialise();
    EXPECT_EQ(model.StatusText(), u"Ready.");
    EXPECT_EQ(model.SelectedProfile(), 0);
    EXPECT_FALSE(model.ApplyEnabled());
    model.SetKeepDisplayOn(false); // no change
    EXPECT_FALSE(model.ApplyEnabled());
    model.SelectProfile(5); // no such row
    EXPECT_FALSE(model.ApplyEnabled());
    model.SetKeepDisplayOn(true);
    EXPECT_TRUE(model.ApplyEnabled());
    EXPECT_EQ(model.StatusText(), u"Changed, not applied yet.");

    m_service.result = static_cast<std::int32_t>(0x80004005); // E_FAIL
    model.Apply();
    EXPECT_TRUE(model.ApplyEnabled());
    EXPECT_EQ(model.StatusText(), u"The setting could not be saved.");
    EXPECT_EQ(m_shell.Calls().back().text, u"The setting could not be saved.");
    m_service.result = 0;
    model.Apply();
    EXPECT_FALSE(model.ApplyEnabled());
    EXPECT_EQ(model.StatusText(), u"Ready.");
    EXPECT_EQ(m_service.saved, (std::vector<bool>{true, true}));
}

TEST_F(TestViewModelTest, TheCountdownRunsOnTheInjectedClock)
{
    CTestViewModel model(m_service, m_clock);
    model.Initialise();
    EXPECT_EQ(model.CountdownText(), u"Closes in 60 seconds");
    m_clock.AdvanceSeconds(58);
    EXPECT_EQ(model.CountdownText(), u"Closes in 2 seconds");
    m_clock.AdvanceSeconds(1);
    EXPECT_EQ(model.CountdownText(), u"Closes in 1 second");
    EXPECT_FALSE(model.Expired());
    m_clock.AdvanceSeconds(1);
    EXPECT_TRUE(model.Expired());
    m_clock.AdvanceSeconds(100);
    EXPECT_EQ(model.CountdownText(), u"Closes in 0 seconds");
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The view as a program on a private display.
class TestViewWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    }

    ScopedStateRoot m_root;
    GuiEnvironment m_gui;
};

TEST_F(TestViewWindowTest, DumpAndScreenshotEqualTheirReferences)
{
    const std::string picture = m_gui.Folder() + "/testview.png";
    ChildProcess view(KESTROVA_TESTVIEW, {KESTROVA_TESTVIEW, "--dump-widgets", "--screenshot", picture},
                      m_gui.Environment());
    ASSERT_TRUE(view.Started());
    ASSERT_EQ(view.Wait(), 0) << view.Errors();
    const char* update = std::getenv("KESTROVA_UPDATE_SCREENSHOTS");
    if (update && std::string(update) == "1") std::ofstream(KESTROVA_GUI_REFERENCES "/testview.dump") << view.Output();
    EXPECT_EQ(view.Output(), ReadText(KESTROVA_GUI_REFERENCES "/testview.dump")) << view.Errors();
    const ScreenshotComparison same =
        CompareScreenshot(picture, KESTROVA_GUI_REFERENCES "/testview.png", KESTROVA_GUI_OUTPUT);
    EXPECT_TRUE(same.same) << same.message;
}

TEST_F(TestViewWindowTest, EndsOnAQuitPostedFromAnotherProcess)
{
    // With its folder there, it shows no message box before it takes messages.
    ChildProcess view(KESTROVA_TESTVIEW, {KESTROVA_TESTVIEW, "--documents", m_root.Path()}, m_gui.Environment());
    ASSERT_TRUE(view.Started());
    std::string line;
    ASSERT_TRUE(view.ReadLine(&line)) << view.Errors();
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    const auto window = static_cast<plat::window::HWND>(std::stoull(line.substr(6)));
    EXPECT_EQ(plat::window::FindWindowW(u"KestrovaTestView", u"Kestrova Test View"), window);
    ASSERT_TRUE(plat::window::PostMessageW(window, plat::window::WM_QUIT, 7, 0));
    EXPECT_EQ(view.Wait(), 7) << view.Errors();
    EXPECT_EQ(plat::window::FindWindowW(u"KestrovaTestView", nullptr), 0u);
}

TEST(TestViewWithoutDisplayTest, EndsThroughItsOwnPathWithoutADisplay)
{
    ChildProcess view(KESTROVA_TESTVIEW, {KESTROVA_TESTVIEW, "--dump-widgets"},
                      EnvironmentWith({"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"}));
    ASSERT_TRUE(view.Started());
    EXPECT_EQ(view.Wait(), 1);
    EXPECT_NE(view.Errors().find("kestrova_testview: cannot open display"), std::string::npos) << view.Errors();
    EXPECT_EQ(view.Output(), "");
}

TEST(ScreenshotTest, APixelDiffersBeyondEightLevelsAndTheDifferenceIsWritten)
{
    ScopedStateRoot folder;
    Gtk::Main::init_gtkmm_internals();
    auto write = [&](const std::string& name, int width, guint8 green) {
        auto p = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, width, 2);
        p->fill(0x40804000u | (static_cast<guint32>(green) << 16));
        const std::string path = folder.Join(name + ".png");
        p->save(path, "png");
        return path;
    };
    const std::string reference = write("reference", 3, 100);
    EXPECT_TRUE(CompareScreenshot(write("near", 3, 108), reference, folder.Path()).same);
    EXPECT_FALSE(fs::exists(folder.Join("reference.diff.png")));

    const ScreenshotComparison far = CompareScreenshot(write("far", 3, 109), reference, folder.Path());
    EXPECT_FALSE(far.same);
    EXPECT_NE(far.message.find("6 pixels differ"), std::string::npos) << far.message;
    EXPECT_TRUE(fs::exists(folder.Join("reference.actual.png")));
    EXPECT_TRUE(fs::exists(folder.Join("reference.diff.png")));

    const ScreenshotComparison wider = CompareScreenshot(write("wider", 4, 100), reference, folder.Path());
    EXPECT_FALSE(wider.same);
    EXPECT_NE(wider.message.find("size 4x2, reference 3x2"), std::string::npos) << wider.message;
    EXPECT_FALSE(CompareScreenshot(write("any", 3, 100), folder.Join("none.png"), folder.Path()).same);
}

TEST(TaskbarTest, ThePanelIsTheMonitorLessItsWorkArea)
{
    using namespace plat::gui;
    const int monitor[4] = {0, 0, 1024, 768};
    const struct {
        int work[4];
        UINT edge;
        RECT rect;
    } cases[] = {
        {{0, 0, 1024, 728}, ABE_BOTTOM, {0, 728, 1024, 768}},
        {{0, 32, 1024, 736}, ABE_TOP, {0, 0, 1024, 32}},
        {{48, 0, 976, 768}, ABE_LEFT, {0, 0, 48, 768}},
        {{0, 0, 960, 768}, ABE_RIGHT, {960, 0, 1024, 768}},
        {{0, 0, 1024, 768}, ABE_BOTTOM, {0, 768, 1024, 768}}, // no panel: a bar of no height
    };
    for (const auto& c : cases) {
        UINT edge = 99;
        RECT rect;
        TaskbarFromWorkArea(monitor, c.work, &edge, &rect);
        EXPECT_EQ(edge, c.edge) << c.work[0] << "," << c.work[1];
        EXPECT_EQ(rect, c.rect) << c.work[0] << "," << c.work[1];
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(TestViewWindowTest, ALeakOfOurOwnIsStillReported)
{
    ChildProcess view(KESTROVA_TESTVIEW, {KESTROVA_TESTVIEW, "--dump-widgets", "--leak"},
                      m_gui.Environment({"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0"}));
    ASSERT_TRUE(view.Started());
    EXPECT_NE(view.Wait(), 0);
    EXPECT_NE(view.Errors().find("detected memory leaks"), std::string::npos) << view.Errors();
    EXPECT_NE(view.Errors().find("48 byte(s)"), std::string::npos) << view.Errors();
}
#endif

} // namespace
