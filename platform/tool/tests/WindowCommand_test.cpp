#include "platform/tool/WindowCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowList.h"
#include "platform/tool/tests/CommandResult.h"

namespace {

namespace w = plat::window;

using tooltest::Result;

Result Window(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunWindowCommand(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(WindowCommand, AddThenListThenRemove)
{
    plat::testing::TempStateRoot root;
    EXPECT_EQ(Window({}).out, "");

    Result notepad = Window({"add", "4242", "Notepad", "Untitled - Notepad"});
    ASSERT_EQ(notepad.status, 0) << notepad.err;
    Result tray = Window({"add", "0x10", "Shell_TrayWnd", "/hidden"});
    ASSERT_EQ(tray.status, 0) << tray.err;
    const std::string a = notepad.out.substr(0, notepad.out.size() - 1);
    const std::string b = tray.out.substr(0, tray.out.size() - 1);

    Result list = Window({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, a + "\t4242\tvisible\tNotepad\tUntitled - Notepad\n" + b + "\t16\thidden\tShell_TrayWnd\t\n");
    // What the tool wrote is what the window calls read.
    std::vector<plat::window::WindowRecord> windows;
    ASSERT_EQ(plat::window::ReadWindowList(&windows), 0u);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].title, u"Untitled - Notepad");

    ASSERT_EQ(Window({"remove", a}).status, 0);
    EXPECT_EQ(Window({"list"}).out, b + "\t16\thidden\tShell_TrayWnd\t\n");
    Result again = Window({"remove", a});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("(1400)"), std::string::npos) << again.err;
}

TEST(WindowCommand, MalformedCommandsChangeNothing)
{
    plat::testing::TempStateRoot root;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add"}, {"add", "42"}, {"add", "0", "Class"}, {"add", "x", "Class"}, {"add", "42", ""},
             {"add", "42", "Class", "Title", "extra"}, {"remove"}, {"remove", "0"}, {"remove", "zz"},
             {"list", "extra"}, {"open"}}) {
        Result r = Window(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: kplat window"), std::string::npos);
    }
    EXPECT_EQ(Window({"list"}).out, "");
}

std::string Hex(w::HWND h)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(h));
    return text;
}

TEST(WindowDesktopCommand, ListShowsTheTreeWithMenusAndTheCommandsDriveTheControls)
{
    plat::testing::TempStateRoot root;
    w::WindowRecord top;
    top.processId = 7;
    top.className = u"Notepad";
    top.title = u"Untitled";
    top.rect = {0, 0, 800, 600};
    top.menuItems = {{0, u"&File", false, false, 1, {{101, u"E&xit", false, true, 0, {}}}}, {0, u"", true, false, 0, {}}};
    w::HWND notepad = 0, edit = 0, box = 0;
    ASSERT_EQ(w::AddWindow(top, &notepad), 0u);
    w::WindowRecord child;
    child.processId = 7;
    child.className = u"Edit";
    child.parent = notepad;
    child.rect = {0, 0, 800, 500};
    ASSERT_EQ(w::AddWindow(child, &edit), 0u);
    child.className = u"Button";
    child.style = w::BS_AUTOCHECKBOX;
    child.title = u"Wrap";
    child.rect = {10, 520, 110, 540};
    ASSERT_EQ(w::AddWindow(child, &box), 0u);
    std::vector<w::WindowRecord> list;
    ASSERT_EQ(w::ReadWindowList(&list), 0u);
    const std::string file = Hex(list[0].menuItems[0].submenu);

    Result listed = Window({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, Hex(notepad) + "\t7\tvisible\tNotepad\tUntitled\n"
                              "  menu\t" + file + "\t&File\n"
                              "    menu\t101\tE&xit\tchecked\n"
                              "  menu\t-\n"
                              "  " + Hex(edit) + "\t7\tvisible\tEdit\t\n"
                              "  " + Hex(box) + "\t7\tvisible\tButton\tWrap\n");

    ASSERT_EQ(Window({"text", Hex(edit), "hello"}).status, 0);
    EXPECT_EQ(Window({"text", Hex(edit)}).out, "hello\n");
    ASSERT_EQ(Window({"click", Hex(box)}).status, 0);
    EXPECT_EQ(w::SendMessageW(box, w::BM_GETCHECK, 0, 0), 1);
    // A click of the pointer over the box, then keys into the foreground window.
    ASSERT_EQ(Window({"input", "move", "50", "530"}).status, 0);
    ASSERT_EQ(Window({"input", "click"}).status, 0);
    EXPECT_EQ(w::SendMessageW(box, w::BM_GETCHECK, 0, 0), 0);
    ASSERT_TRUE(w::SetForegroundWindow(edit));
    Result keys = Window({"input", "keys", "ab{"});
    EXPECT_EQ(keys.status, 2);
    EXPECT_NE(keys.err.find("position 3"), std::string::npos) << keys.err;

    ASSERT_EQ(Window({"post", Hex(notepad), "WM_CLOSE"}).status, 0);
    EXPECT_EQ(Window({"list"}).out, "");
    Result gone = Window({"click", Hex(box)});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("(1400)"), std::string::npos) << gone.err;
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"click"}, {"text"}, {"post", "broadcast"}, {"post", "0x10", "NOPE"}, {"post", "0x10", "16", "1"},
             {"input", "move", "1"}, {"input", "move", "-1", "5"}, {"input", "move", "1920", "5"}, {"input", "wiggle"}}) {
        EXPECT_EQ(Window(bad).status, 2) << bad[0];
    }
    EXPECT_EQ(Window({"post", "broadcast", "WM_NULL"}).status, 0);
}

TEST(WindowDesktopCommand, SelectPicksAnItemOfADropDownByItsText)
{
    plat::testing::TempStateRoot root;
    w::WindowRecord combo;
    combo.processId = 7;
    combo.className = u"ComboBox";
    combo.items = {{u"1 Hour", true, false}, {u"2 Hours", false, false}, {u"20 Hours", false, false}};
    w::HWND box = 0, button = 0;
    ASSERT_EQ(w::AddWindow(combo, &box), 0u);
    w::WindowRecord other;
    other.processId = 7;
    other.className = u"Button";
    ASSERT_EQ(w::AddWindow(other, &button), 0u);

    Result chosen = Window({"select", Hex(box), "2 Hours"});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(w::SendMessageW(box, w::CB_GETCURSEL, 0, 0), 1);
    // A text no item begins with, and a window that is no list, select nothing.
    Result missing = Window({"select", Hex(box), "3 Hours"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("(1168)"), std::string::npos) << missing.err;
    EXPECT_EQ(w::SendMessageW(box, w::CB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(Window({"select", Hex(button), "2 Hours"}).status, 1);
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"select"}, {"select", Hex(box)}, {"select", "zz", "2 Hours"}}) {
        EXPECT_EQ(Window(bad).status, 2) << bad.size();
    }
}

TEST(WindowDesktopCommand, SessionPicksTheDesktopAndMonitorPowerIsWhatAProgramSends)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(5, ::geteuid()), 0u);
    ASSERT_EQ(plat::sec::EnsureSessionFolder(6, ::geteuid()), 0u);
    Result added = Window({"/session", "5", "add", "42", "Notepad", "five"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(Window({"/session", "5", "list"}).out.find("\tfive\n"), std::string::npos);
    EXPECT_EQ(Window({"/session", "6", "list"}).out, "");
    EXPECT_EQ(Window({"/session", "0", "list"}).out, "");
    Result missing = Window({"/session", "9", "list"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Session 9"), std::string::npos) << missing.err;
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"/session"}, {"/session", "x", "list"}, {"/session", "5", "open"}}) {
        EXPECT_EQ(Window(bad).status, 2) << bad.size();
    }

    // A window of this process takes what the command posts.
    ASSERT_EQ(w::UseSessionDesktop(6), 0u);
    const w::HWND mine = w::CreateWindowExW(0, u"Static", u"mine", 0, 0, 0, 10, 10, 0, 0);
    ASSERT_NE(mine, 0u);
    struct Case {
        const char* state;
        w::LPARAM lParam;
    };
    for (const Case& c : {Case{"off", 2}, Case{"low", 1}, Case{"on", -1}}) {
        Result posted = Window({"/session", "6", "post", Hex(mine), "syscommand", "monitorpower", c.state});
        ASSERT_EQ(posted.status, 0) << posted.err;
        w::MSG msg;
        ASSERT_TRUE(w::PeekMessageW(&msg, 0, 0, 0, w::PM_REMOVE));
        EXPECT_EQ(msg.message, w::WM_SYSCOMMAND);
        EXPECT_EQ(msg.wParam, w::SC_MONITORPOWER);
        EXPECT_EQ(msg.lParam, c.lParam);
    }
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"post", Hex(mine), "syscommand"}, {"post", Hex(mine), "syscommand", "monitorpower", "dim"},
             {"post", Hex(mine), "syscommand", "close", "off"}}) {
        EXPECT_EQ(Window(bad).status, 2) << bad.size();
    }
    w::DestroyWindow(mine);
    w::testhooks::ResetMessageQueue();
    w::testhooks::ForgetSessionDesktop();
}

} // namespace
