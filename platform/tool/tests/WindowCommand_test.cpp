#include "platform/tool/WindowCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/WindowList.h"

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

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

} // namespace
