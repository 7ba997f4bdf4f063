#include "platform/window/Window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/WindowCalls.h"
#include "platform/window/WindowList.h"

namespace {

using plat::window::HWND;
using plat::window::WindowRecord;
namespace hooks = plat::window::testhooks;

class WindowTest : public ::testing::Test {
protected:
    void TearDown() override { hooks::ClearWindowFailures(); }

    HWND Add(DWORD pid, std::u16string className, std::u16string title, bool visible = true)
    {
        HWND handle = 0;
        EXPECT_EQ(plat::window::AddWindow({0, pid, visible, std::move(className), std::move(title)}, &handle), 0u);
        return handle;
    }

    void WriteList(const std::string& text)
    {
        std::ofstream(root.Path() + "/windows/windows.txt", std::ios::binary | std::ios::trunc) << text;
    }

    plat::testing::TempStateRoot root;
};

std::vector<HWND> Enumerate(bool* ok = nullptr)
{
    std::vector<HWND> seen;
    const bool result = plat::window::EnumWindows(
        [](HWND w, plat::window::LPARAM p) {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
            return true;
        },
        reinterpret_cast<plat::window::LPARAM>(&seen));
    if (ok) *ok = result;
    return seen;
}

TEST_F(WindowTest, ListKeepsEveryTextThroughTheFileAndHandsOutFreshHandles)
{
    const std::u16string awkward = u"Tab\there\\ new\nline \r \u00e9\u00df \U0001F600";
    const HWND a = Add(100, u"Notepad", awkward);
    const HWND b = Add(200, u"Edit\\Class", u"", false);
    ASSERT_NE(a, 0u);
    ASSERT_NE(a, b);

    std::vector<WindowRecord> list;
    ASSERT_EQ(plat::window::ReadWindowList(&list), 0u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].handle, a);
    EXPECT_EQ(list[0].processId, 100u);
    EXPECT_TRUE(list[0].visible);
    EXPECT_EQ(list[0].title, awkward);
    EXPECT_EQ(list[1].className, u"Edit\\Class");
    EXPECT_FALSE(list[1].visible);

    EXPECT_EQ(plat::window::RemoveWindow(a), 0u);
    EXPECT_EQ(plat::window::RemoveWindow(a), ERROR_INVALID_WINDOW_HANDLE);
    const HWND c = Add(300, u"C", u"");
    EXPECT_NE(c, b);
    ASSERT_EQ(plat::window::ReadWindowList(&list), 0u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].handle, b);
    EXPECT_EQ(list[1].handle, c);
}

TEST_F(WindowTest, AddRefusesWindowsWindowsCannotHave)
{
    HWND handle = 0;
    for (const WindowRecord& bad : std::vector<WindowRecord>{
             {0, 0, true, u"Class", u"no process"},
             {0, 1, true, u"", u"no class"},
             {0, 1, true, std::u16string(plat::window::kMaxClassName + 1, u'C'), u""},
             {0, 1, true, u"Class", std::u16string(plat::window::kMaxTitle + 1, u't')},
         }) {
        EXPECT_EQ(plat::window::AddWindow(bad, &handle), ERROR_INVALID_PARAMETER) << bad.title.size();
    }
    EXPECT_EQ(Enumerate(), std::vector<HWND>{});
}

TEST_F(WindowTest, DamagedListReadsAsNoWindowsAndIsNotReplaced)
{
    Add(100, u"Class", u"Title");
    const std::string good = "KestrovaWindows\t1\n0x00010010\t100\t1\tClass\tTitle\n";
    for (const std::string& damaged : {
             std::string("KestrovaWindows\t2\n"),
             good.substr(0, good.size() - 1),                                   // the last line cut
             good + "0x00010010\t101\t1\tOther\t\n",                            // a handle twice
             std::string("KestrovaWindows\t1\n0x0\t100\t1\tClass\t\n"),         // no window
             std::string("KestrovaWindows\t1\n0x00010010\t0\t1\tClass\t\n"),    // no process
             std::string("KestrovaWindows\t1\n0x00010010\t100\t2\tClass\t\n"),  // visible neither 0 nor 1
             std::string("KestrovaWindows\t1\n0x00010010\t100\t1\t\t\n"),       // no class
             std::string("KestrovaWindows\t1\n0x00010010\t100\t1\tA\\x\t\n"),   // unknown escape
             std::string("KestrovaWindows\t1\n0x00010010\t100\t1\tA\tB\tC\n"),  // a field too many
             std::string("KestrovaWindows\t1\n0x100000000\t100\t1\tA\t\n"),     // a handle over 32 bits
         }) {
        SCOPED_TRACE(damaged);
        WriteList(damaged);
        std::vector<WindowRecord> list;
        EXPECT_EQ(plat::window::ReadWindowList(&list), ERROR_INVALID_DATA);
        bool ok = true;
        EXPECT_TRUE(Enumerate(&ok).empty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_DATA);
        DWORD pid = 7;
        EXPECT_EQ(plat::window::GetWindowThreadProcessId(0x00010010, &pid), 0u);
        EXPECT_EQ(pid, 0u);
        EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        HWND handle = 0;
        EXPECT_EQ(plat::window::AddWindow({0, 1, true, u"New", u""}, &handle), ERROR_INVALID_DATA);
        std::ifstream in(root.Path() + "/windows/windows.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    }
}

// A process keeps the table it read until the file changes: a rewrite in place
// of the same size within one clock tick (which the file's times cannot tell
// apart) and a new folder at the table's path are seen by the next call.
TEST_F(WindowTest, EveryChangeOfTheTableIsSeenByTheNextCall)
{
    const HWND a = Add(100, u"Cached", u"aaaa");
    ASSERT_EQ(plat::window::FindWindowW(u"Cached", u"aaaa"), a);
    std::string text;
    {
        std::ifstream in(root.Path() + "/windows/windows.txt", std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const char* title : {"bbbb", "cccc", "aaaa"}) {
        SCOPED_TRACE(title);
        std::string edited = text;
        edited.replace(edited.find("aaaa"), 4, title);
        WriteList(edited);
        EXPECT_EQ(plat::window::FindWindowW(u"Cached", plat::Utf8ToUtf16(title).c_str()), a);
    }
    EXPECT_TRUE(plat::window::IsWindow(a));
    WriteList("damaged\n");
    EXPECT_FALSE(plat::window::IsWindow(a));
    WriteList(text);
    EXPECT_TRUE(plat::window::IsWindow(a));

    // The folder removed and made again: its new table is read.
    std::filesystem::remove_all(root.Path() + "/windows");
    EXPECT_FALSE(plat::window::IsWindow(a));
    const HWND b = Add(100, u"Cached", u"new");
    EXPECT_EQ(plat::window::FindWindowW(u"Cached", nullptr), b);
    EXPECT_EQ(plat::window::RemoveWindow(b), 0u);
    EXPECT_EQ(plat::window::FindWindowW(u"Cached", nullptr), 0u);
}

TEST_F(WindowTest, HostileListFileIsRefusedAndLeftAlone)
{
    plat::testing::HostileFiles hostile;
    const std::string path = root.Path() + "/windows/windows.txt";
    for (plat::testing::Hostile kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(kind));
        hostile.Put(path, kind, 8 * 1024 * 1024);
        std::vector<WindowRecord> list;
        EXPECT_NE(plat::window::ReadWindowList(&list), 0u);
        HWND handle = 0;
        EXPECT_NE(plat::window::AddWindow({0, 1, true, u"New", u""}, &handle), 0u);
        EXPECT_TRUE(hostile.StillThere(path, kind, 8 * 1024 * 1024));
    }
    EXPECT_TRUE(hostile.OutsideUntouched());
}

TEST_F(WindowTest, CallsAnswerAsWindowsDoes)
{
    const HWND titled = Add(100, u"Notepad", u"ab\U0001F600cd");
    const HWND untitled = Add(200, u"Shell_TrayWnd", u"", false);
    char16_t buffer[8];

    EXPECT_TRUE(plat::window::IsWindowVisible(titled));
    EXPECT_FALSE(plat::window::IsWindowVisible(untitled));
    EXPECT_FALSE(plat::window::IsWindowVisible(0x1234));

    EXPECT_EQ(plat::window::GetWindowTextW(titled, buffer, 8), 6);
    EXPECT_EQ(std::u16string(buffer), u"ab\U0001F600cd");
    // Room for "ab" and half the pair: the pair is not split.
    EXPECT_EQ(plat::window::GetWindowTextW(titled, buffer, 4), 2);
    EXPECT_EQ(std::u16string(buffer), u"ab");

    // An empty title is no failure, and leaves the last error as it was.
    plat::SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::window::GetWindowTextW(untitled, buffer, 8), 0);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_EQ(plat::window::GetClassNameW(untitled, buffer, 8), 7);
    EXPECT_EQ(std::u16string(buffer), u"Shell_T");
    DWORD pid = 0;
    EXPECT_EQ(plat::window::GetWindowThreadProcessId(untitled, &pid), 200u);
    EXPECT_EQ(pid, 200u);

    for (HWND unknown : {HWND{0}, HWND{0x1234}}) {
        plat::SetLastError(0);
        EXPECT_EQ(plat::window::GetWindowTextW(unknown, buffer, 8), 0);
        EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        plat::SetLastError(0);
        EXPECT_EQ(plat::window::GetClassNameW(unknown, buffer, 8), 0);
        EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_EQ(plat::window::GetWindowThreadProcessId(unknown, nullptr), 0u);
    }
}

TEST_F(WindowTest, EnumerationSeesOneStateOfTheListAndStopsWhenAsked)
{
    const HWND first = Add(100, u"A", u"first");
    const HWND second = Add(200, u"B", u"second", false);
    EXPECT_EQ(Enumerate(), (std::vector<HWND>{first, second}));

    // The callback removes the other window: it still reads it, as the
    // enumeration's own list has it.
    struct Seen {
        HWND other;
        std::vector<std::u16string> titles;
    } seen{second, {}};
    EXPECT_TRUE(plat::window::EnumWindows(
        [](HWND w, plat::window::LPARAM p) {
            auto* s = reinterpret_cast<Seen*>(p);
            if (s->titles.empty()) plat::window::RemoveWindow(s->other);
            char16_t title[32];
            plat::window::GetWindowTextW(w, title, 32);
            s->titles.push_back(title);
            return true;
        },
        reinterpret_cast<plat::window::LPARAM>(&seen)));
    EXPECT_EQ(seen.titles, (std::vector<std::u16string>{u"first", u"second"}));
    EXPECT_EQ(Enumerate(), std::vector<HWND>{first});

    Add(300, u"C", u"third");
    int calls = 0;
    plat::SetLastError(ERROR_CANCELLED);
    EXPECT_FALSE(plat::window::EnumWindows(
        [](HWND, plat::window::LPARAM p) {
            ++*reinterpret_cast<int*>(p);
            return false;
        },
        reinterpret_cast<plat::window::LPARAM>(&calls)));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(plat::GetLastError(), ERROR_CANCELLED);
}

TEST_F(WindowTest, InjectedFailuresHitTheirCallAndWindow)
{
    const HWND a = Add(100, u"A", u"a");
    const HWND b = Add(200, u"B", u"b");
    char16_t buffer[8];
    hooks::InjectWindowFailure(hooks::WindowCall::GetClassName, ERROR_ACCESS_DENIED, a);
    EXPECT_EQ(plat::window::GetClassNameW(a, buffer, 8), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::window::GetClassNameW(b, buffer, 8), 1);
    EXPECT_EQ(plat::window::GetWindowTextW(a, buffer, 8), 1);

    hooks::InjectWindowFailure(hooks::WindowCall::GetWindowText, ERROR_NOT_ENOUGH_MEMORY);
    hooks::InjectWindowFailure(hooks::WindowCall::GetWindowThreadProcessId, ERROR_INVALID_WINDOW_HANDLE, b);
    EXPECT_EQ(plat::window::GetWindowTextW(b, buffer, 8), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(plat::window::GetWindowThreadProcessId(b, nullptr), 0u);
    EXPECT_EQ(plat::window::GetWindowThreadProcessId(a, nullptr), 100u);

    hooks::InjectWindowFailure(hooks::WindowCall::EnumWindows, ERROR_ACCESS_DENIED);
    bool ok = true;
    EXPECT_TRUE(Enumerate(&ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);

    hooks::InjectWindowFailure(hooks::WindowCall::EnumWindows, 0);
    hooks::InjectWindowFailure(hooks::WindowCall::GetClassName, 0, a);
    EXPECT_EQ(Enumerate().size(), 2u);
    EXPECT_EQ(plat::window::GetClassNameW(a, buffer, 8), 1);
}

} // namespace
