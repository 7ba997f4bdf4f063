// The gtkmm shell on a private display: a shown message box answered through
// its own buttons, and "explore" through GIO's default handler of folders (one
// the test installs, as no file manager is there).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/XvfbServer.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/gui/Shell.h"
#include "platform/gui/gtk/GtkShell.h"

namespace {

using namespace plat::gui;
using testsupport::GuiEnvironment;

constexpr char kFolderVariable[] = "KESTROVA_TEST_SHELL_FOLDER";

// Each case runs in a child test process on its own private display, started
// with the display's whole environment (the sanitizers' settings included,
// which a process takes only at its start). For "explore" a handler of folders
// is installed there first, as no file manager is: a script that writes what it
// was given to a pipe.
class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
        const std::string folder = m_gui.Folder();
        std::filesystem::create_directories(folder + "/data/applications");
        {
            std::ofstream script(folder + "/explorer.sh");
            script << "#!/bin/sh\nprintf '%s\\n' \"$1\" > " << folder << "/explored\n";
        }
        ::chmod((folder + "/explorer.sh").c_str(), 0755);
        std::ofstream(folder + "/data/applications/kestrova-test-explorer.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test explorer\nNoDisplay=true\n"
            << "Exec=" << folder << "/explorer.sh %u\nMimeType=inode/directory;\n";
        std::ofstream(folder + "/config/mimeapps.list")
            << "[Default Applications]\ninode/directory=kestrova-test-explorer.desktop\n";
        ASSERT_EQ(::mkfifo((folder + "/explored").c_str(), 0600), 0);
    }

    // The helper test's exit code (-1: it did not run and pass); its output
    // goes to this test's log when it failed.
    int RunInChild(const std::string& test)
    {
        const std::string folder = m_gui.Folder();
        testsupport::ChildProcess child(
            "/proc/self/exe", {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
            m_gui.Environment({"XDG_DATA_HOME=" + folder + "/data", std::string(kFolderVariable) + "=" + folder}));
        const int code = child.Wait();
        // A filter that named no test would end with 0 as well.
        const bool ran = child.Output().find("[  PASSED  ] 1 test.") != std::string::npos;
        if (code != 0 || !ran) std::printf("%s\n%s\n", child.Output().c_str(), child.Errors().c_str());
        return ran ? code : -1;
    }

    GuiEnvironment m_gui;
};

// In the child: GTK on the display its environment names.
bool StartOnDisplay()
{
    int argc = 0;
    char** argv = nullptr;
    return StartGtk(&argc, &argv);
}

struct Shown {
    bool found = false;
    bool modal = false;
    bool transient = false;
    std::string title;
    std::string text;
    bool markup = true;
};

// Once the box's own loop runs, finds the shown box and presses the button of
// `response` (0: closes it as the window manager would).
void AnswerWhenShown(int response, Shown* shown)
{
    Glib::signal_idle().connect([response, shown] {
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
            auto* dialog = dynamic_cast<Gtk::MessageDialog*>(w);
            if (dialog == nullptr || !dialog->get_visible() || dialog->get_name() != "MessageBox") continue;
            shown->found = true;
            shown->modal = dialog->get_modal();
            shown->transient = dialog->get_transient_for() != nullptr;
            shown->title = dialog->get_title();
            shown->text = dialog->property_text().get_value();
            shown->markup = dialog->property_use_markup().get_value();
            if (response == 0) {
                dialog->close();
            } else if (Gtk::Widget* button = dialog->get_widget_for_response(response)) {
                static_cast<Gtk::Button*>(button)->clicked();
            } else {
                ADD_FAILURE() << "no button for " << response;
                dialog->close();
            }
            return false;
        }
        return true;
    });
}

TEST(GtkShellInChild, DISABLED_MessageBoxes)
{
    ASSERT_TRUE(StartOnDisplay());
    struct Case {
        UINT type;
        int press; // 0: closed without a button
        int answer;
    };
    const Case cases[] = {
        {MB_OK | MB_ICONINFORMATION, IDOK, IDOK},  {MB_OK, 0, IDOK},
        {MB_OKCANCEL, IDOK, IDOK},                 {MB_OKCANCEL, IDCANCEL, IDCANCEL},
        {MB_OKCANCEL | MB_ICONWARNING, 0, IDCANCEL}, {MB_YESNO | MB_ICONQUESTION, IDYES, IDYES},
        {MB_YESNO, 0, IDNO},                       {MB_YESNOCANCEL, IDNO, IDNO},
        {MB_YESNOCANCEL | MB_ICONERROR, 0, IDCANCEL},
    };
    Gtk::Window parent;
    parent.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " press " << c.press);
        for (bool withParent : {false, true}) {
            GtkShell shell;
            if (withParent) shell.SetParent(&parent);
            Shown shown;
            AnswerWhenShown(c.press, &shown);
            EXPECT_EQ(shell.MessageBox(0, u"<b>Not</b> markup & more", u"Kestrova \u00e9", c.type), c.answer);
            EXPECT_TRUE(shown.found);
            EXPECT_TRUE(shown.modal);
            EXPECT_EQ(shown.transient, withParent);
            EXPECT_EQ(shown.title, "Kestrova \xc3\xa9");
            EXPECT_EQ(shown.text, "<b>Not</b> markup & more");
            EXPECT_FALSE(shown.markup);
        }
    }
    // Each box is gone once answered.
    while (Gtk::Main::events_pending()) Gtk::Main::iteration();
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) EXPECT_NE(w->get_name(), "MessageBox");
}

TEST(GtkShellInChild, DISABLED_Explore)
{
    ASSERT_TRUE(StartOnDisplay());
    const char* shellFolder = std::getenv(kFolderVariable);
    ASSERT_NE(shellFolder, nullptr);
    const std::string folder = std::string(shellFolder) + "/Documents \u00e9";
    std::filesystem::create_directory(folder);
    // Opened before the launch, so the handler's write finds a reader.
    const int pipe = ::open((std::string(shellFolder) + "/explored").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    GtkShell shell;
    EXPECT_EQ(shell.ShellExecute(0, u"explore", plat::Utf8ToUtf16(folder), u"", u"", 1), ERROR_SUCCESS);
    // The handler's own process writes the one line (the time-out only ends a
    // broken run).
    std::string line;
    pollfd p{pipe, POLLIN, 0};
    const int guardMs = static_cast<int>(plat::testing::kHangGuard.count());
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, guardMs) == 1) {
        char buffer[512];
        const ssize_t n = ::read(pipe, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe);
    // The URI GIO was given names the folder; GIO hands a local one to a "%u"
    // handler as its path (versions differ), either names the same folder.
    const std::string uri = FileUri(plat::Utf8ToUtf16(folder));
    EXPECT_TRUE(line == folder + "\n" || line == uri + "\n") << line;
}

TEST_F(GtkShellTest, AShownMessageBoxGivesTheButtonPressedOrItsCloseAnswer)
{
    EXPECT_EQ(RunInChild("GtkShellInChild.DISABLED_MessageBoxes"), 0);
}

TEST_F(GtkShellTest, ExploreHandsTheFolderToTheDefaultHandler)
{
    EXPECT_EQ(RunInChild("GtkShellInChild.DISABLED_Explore"), 0);
}

} // namespace
