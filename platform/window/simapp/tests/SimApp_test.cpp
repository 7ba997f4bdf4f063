#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/base/HangGuard.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/Messages.h"
#include "platform/window/simapp/App.h"
#include "platform/window/simapp/Description.h"

extern char** environ;

namespace {

namespace w = plat::window;
namespace app = plat::window::simapp;

// simapp started with posix_spawn; its standard output (the ready line) and
// error come back through pipes.
class SimApp {
public:
    explicit SimApp(const std::string& what)
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        char* argv[] = {const_cast<char*>(KESTROVA_SIMAPP), const_cast<char*>(what.c_str()), nullptr};
        if (::posix_spawn(&m_pid, KESTROVA_SIMAPP, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = ::fdopen(out[0], "r");
        m_err = err[0];
    }
    ~SimApp()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out) std::fclose(m_out);
        ::close(m_err);
    }
    // The main window, once it takes messages; 0 when it ended first.
    w::HWND Ready()
    {
        unsigned handle = 0;
        return m_out && std::fscanf(m_out, "0x%x", &handle) == 1 ? handle : 0;
    }
    int Wait()
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Errors()
    {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(m_err, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t m_pid = -1;
    std::FILE* m_out = nullptr;
    int m_err = -1;
};

class SimAppTest : public ::testing::Test {
protected:
    void TearDown() override { w::testhooks::SetHungTimeout(0); }
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = root.Path() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    plat::testing::TempStateRoot root;
};

// The time-out of a send to simapp: another process (a sanitizer's, on a loaded
// machine, may be slow to answer), so the guard against a hang.
constexpr UINT kAnswerMs = static_cast<UINT>(plat::testing::kHangGuard.count());

w::HWND Dialog(const char16_t* title) { return w::FindWindowW(u"#32770", title); }

void Click(w::HWND dialog, int id)
{
    const w::HWND button = w::GetDlgItem(dialog, id);
    ASSERT_NE(button, 0u);
    std::uintptr_t result = 0;
    ASSERT_EQ(w::SendMessageTimeoutW(button, w::BM_CLICK, 0, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &result), 1);
}

// The id of the item at a menu path of positions.
UINT MenuId(w::HWND window, std::initializer_list<int> positions)
{
    w::HMENU menu = w::GetMenu(window);
    UINT id = 0xFFFFFFFF;
    for (int p : positions) {
        id = w::GetMenuItemID(menu, p);
        if (id == 0xFFFFFFFF) menu = w::GetSubMenu(menu, p);
    }
    return id;
}

TEST_F(SimAppTest, TheEditorSavesItsTextThroughSaveAsAndAsksOnClose)
{
    SimApp editor("editor");
    const w::HWND main = editor.Ready();
    ASSERT_NE(main, 0u);
    char16_t text[64];
    ASSERT_GT(w::GetMenuStringW(w::GetSubMenu(w::GetMenu(main), 0), 0, text, 64, w::MF_BYPOSITION), 0);
    EXPECT_EQ(std::u16string(text), u"Save &As...");
    EXPECT_EQ(w::GetMenuItemID(w::GetMenu(main), 0), 0xFFFFFFFFu);

    const w::HWND edit = w::GetDlgItem(main, 15);
    ASSERT_NE(edit, 0u);
    ASSERT_EQ(w::SendMessageW(edit, w::WM_SETTEXT, 0, reinterpret_cast<w::LPARAM>(u"hello \u00e9")), 1);

    // File->Save As, sent: the dialog is there when the send returns.
    w::SendMessageW(main, w::WM_COMMAND, MenuId(main, {0, 0}), 0);
    const w::HWND saveAs = Dialog(u"Save As");
    ASSERT_NE(saveAs, 0u);
    const std::string path = root.Path() + "/saved.txt";
    const std::u16string path16(path.begin(), path.end());
    w::SendMessageW(w::GetDlgItem(saveAs, app::kFileNameId), w::WM_SETTEXT, 0, reinterpret_cast<w::LPARAM>(path16.c_str()));
    Click(saveAs, app::IDOK);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello \xc3\xa9");
    EXPECT_FALSE(w::IsWindow(saveAs));

    // WM_CLOSE asks first; Cancel keeps the editor, No ends it.
    w::SendMessageW(main, w::WM_CLOSE, 0, 0);
    w::HWND ask = Dialog(u"Save changes?");
    ASSERT_NE(ask, 0u);
    w::RECT rect;
    char16_t real[16];
    EXPECT_EQ(w::RealGetWindowClassW(ask, real, 16), 6u);
    EXPECT_TRUE(w::GetWindowRect(ask, &rect));
    Click(ask, app::IDCANCEL);
    EXPECT_TRUE(w::IsWindow(main));
    w::SendMessageW(main, w::WM_CLOSE, 0, 0);
    ask = Dialog(u"Save changes?");
    ASSERT_NE(ask, 0u);
    Click(ask, app::IDNO);
    EXPECT_EQ(editor.Wait(), 0);
    EXPECT_FALSE(w::IsWindow(main));
}

// This process keeps the table it read; windows another process makes and
// destroys are seen by the next call all the same.
TEST_F(SimAppTest, WindowsAnotherProcessMakesAndDestroysAreSeenByTheNextCall)
{
    EXPECT_EQ(w::FindWindowW(u"SimEditor", nullptr), 0u);
    SimApp editor("editor");
    const w::HWND main = editor.Ready();
    ASSERT_NE(main, 0u);
    EXPECT_EQ(w::FindWindowW(u"SimEditor", nullptr), main);

    w::SendMessageW(main, w::WM_COMMAND, MenuId(main, {0, 0}), 0);
    const w::HWND saveAs = Dialog(u"Save As");
    ASSERT_NE(saveAs, 0u);
    Click(saveAs, app::IDCANCEL);
    EXPECT_FALSE(w::IsWindow(saveAs));
    std::uintptr_t result = 0;
    EXPECT_EQ(w::SendMessageTimeoutW(saveAs, w::WM_GETTEXTLENGTH, 0, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    // File->Exit: the editor destroys its window and ends.
    w::PostMessageW(main, w::WM_COMMAND, MenuId(main, {0, 2}), 0);
    EXPECT_EQ(editor.Wait(), 0);
    EXPECT_FALSE(w::IsWindow(main));
    EXPECT_EQ(w::FindWindowW(u"SimEditor", nullptr), 0u);
    EXPECT_EQ(w::SendMessageTimeoutW(main, w::WM_GETTEXTLENGTH, 0, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(SimAppTest, AnIgnoredCloseLeavesItAndAHangRefusesSendsAtOnce)
{
    SimApp stubborn(Write("stubborn.txt", "window\tStubborn\tStubborn\tignore\n"
                                          "button\t1\tOK\t10\t10\t80\t20\tdefault\n"
                                          "menu\t&Debug->&Hang\t301\thang\n"));
    const w::HWND main = stubborn.Ready();
    ASSERT_NE(main, 0u);
    std::uintptr_t result = 0;
    ASSERT_EQ(w::SendMessageTimeoutW(main, w::WM_CLOSE, 0, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &result), 1);
    EXPECT_TRUE(w::IsWindow(main));

    w::testhooks::SetHungTimeout(50);
    // The command never returns: the send waits out its time, longer than the
    // hung time-out.
    EXPECT_EQ(w::SendMessageTimeoutW(main, w::WM_COMMAND, 301, 0, w::SMTO_NORMAL, 200, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
    // Now hung, it is refused at once: given a time-out past the guard against a
    // hang, a send that waited it out instead shows past the guard.
    constexpr UINT kPastTheGuardMs = static_cast<UINT>((plat::testing::kHangGuard + std::chrono::minutes(1)).count());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w::SendMessageTimeoutW(main, w::WM_GETTEXTLENGTH, 0, 0, w::SMTO_ABORTIFHUNG, kPastTheGuardMs, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, plat::testing::kHangGuard);
}

TEST_F(SimAppTest, ABadDescriptionIsRefusedWithItsLine)
{
    SimApp bad(Write("bad.txt", "window\tBad\tBad\texit\n# fine\nbutton\t1\tOK\t10\t10\t80\n"));
    EXPECT_EQ(bad.Ready(), 0u);
    EXPECT_EQ(bad.Wait(), 2);
    EXPECT_NE(bad.Errors().find("line 3: button has the wrong fields"), std::string::npos);
}

TEST(SimAppDescription, LinesAreCheckedOneByOne)
{
    app::Description d;
    std::size_t line = 0;
    std::string why;
    ASSERT_EQ(app::ParseDescription(app::EditorDescription(), &d, &line, &why), 0u) << why;
    EXPECT_EQ(d.onClose, app::OnClose::Ask);
    ASSERT_EQ(d.menu.size(), 2u);
    EXPECT_EQ(d.menu[0].items.size(), 3u);
    EXPECT_TRUE(d.menu[0].items[1].separator);
    struct Bad {
        std::string text;
        std::size_t line;
    };
    for (const Bad& b : std::vector<Bad>{
             {"edit\t1\t0\t0\t1\t1\n", 1},
             {"window\tA\tB\texit\nwindow\tA\tB\texit\n", 2},
             {"window\tA\tB\tmaybe\n", 1},
             {"window\tA\tB\texit\n\nedit\t1\t0\t0\t0\t1\n", 3},
             {"window\tA\tB\texit\nedit\t1\t0\t0\t1\t1\nedit\t1\t5\t5\t1\t1\n", 3},
             {"window\tA\tB\texit\nmenu\t&File->\t1\texit\n", 2},
             {"window\tA\tB\texit\nmenu\tFile\t1\tdance\n", 2},
             {"window\tA\tB\texit\nfrobnicate\n", 2},
             {"# only a comment\n", 1},
             {"window\tA\tB\texit\nbutton\t1\t\xff\t0\t0\t1\t1\n", 2},
         }) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(app::ParseDescription(b.text, &d, &line, &why), ERROR_INVALID_DATA);
        EXPECT_EQ(line, b.line);
    }
}

} // namespace
