#include "platform/window/WindowCalls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/ClassTable.h"
#include "platform/window/WindowList.h"

namespace {

namespace w = plat::window;
using w::HWND;
using w::MenuItem;
using w::WindowRecord;

class WindowCallsTest : public ::testing::Test {
protected:
    std::string ReadFile() const
    {
        std::ifstream in(root.Path() + "/windows/windows.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void WriteFile(const std::string& text) const
    {
        std::filesystem::create_directories(root.Path() + "/windows");
        std::ofstream(root.Path() + "/windows/windows.txt", std::ios::binary | std::ios::trunc) << text;
    }

    plat::testing::TempStateRoot root;
};

WindowRecord FullRecord()
{
    WindowRecord r;
    r.processId = 42;
    r.className = u"MyButton";
    r.title = u"Tab\there";
    r.threadId = 43;
    r.baseClass = u"Button";
    r.style = w::WS_CHILD | w::BS_DEFPUSHBUTTON;
    r.rect = {-5, 10, 200, 300};
    r.controlId = 1001;
    r.checkState = 2;
    r.items = {{u"apple", true, false}, {u"Ba\\nana", false, true}};
    r.accName = u"OK";
    r.accValue = u"v\nv";
    r.accRole = 43;
    r.accState = 0x100;
    r.menuItems = {{0, u"&File", false, false, 1, {{100, u"&Open\tCtrl+O", false, true, 0, {}}, {0, u"", true, false, 0, {}}}},
                   {0, u"", true, false, 0, {}},
                   {200, u"E&xit", false, false, 0, {}}};
    return r;
}

TEST_F(WindowCallsTest, EveryFieldSurvivesTheFileAndMenusGetHandles)
{
    WindowRecord parent;
    parent.processId = 42;
    parent.className = u"#32770";
    HWND top = 0, child = 0;
    ASSERT_EQ(w::AddWindow(parent, &top), 0u);
    WindowRecord r = FullRecord();
    r.parent = top;
    ASSERT_EQ(w::AddWindow(r, &child), 0u);

    std::vector<WindowRecord> list;
    ASSERT_EQ(w::ReadWindowList(&list), 0u);
    ASSERT_EQ(list.size(), 2u);
    const WindowRecord& got = list[1];
    EXPECT_EQ(got.parent, top);
    EXPECT_EQ(got.threadId, 43u);
    EXPECT_EQ(got.baseClass, u"Button");
    EXPECT_EQ(got.style, r.style);
    EXPECT_EQ(got.rect, r.rect);
    EXPECT_EQ(got.controlId, 1001);
    EXPECT_EQ(got.checkState, 2u);
    EXPECT_EQ(got.items, r.items);
    EXPECT_EQ(got.accName, u"OK");
    EXPECT_EQ(got.accValue, u"v\nv");
    EXPECT_EQ(got.accRole, 43u);
    EXPECT_EQ(got.accState, 0x100u);
    // The bar and the one submenu have handles of their own, past the windows'.
    EXPECT_GT(got.menu, child);
    ASSERT_EQ(got.menuItems.size(), 3u);
    EXPECT_GT(got.menuItems[0].submenu, got.menu);
    EXPECT_EQ(got.menuItems[0].items.size(), 2u);
    EXPECT_TRUE(got.menuItems[0].items[0].checked);
    EXPECT_TRUE(got.menuItems[1].separator);
    EXPECT_EQ(got.menuItems[2].submenu, 0u);

    // The landed list of a window without the new fields is written as it was.
    ASSERT_EQ(w::RemoveWindow(child), 0u);
    EXPECT_EQ(ReadFile().substr(ReadFile().find("0x00010010")), "0x00010010\t42\t1\t#32770\t\n");
}

TEST_F(WindowCallsTest, RemovedHandlesAreNeverHandedOutAgain)
{
    HWND a = 0, b = 0;
    ASSERT_EQ(w::AddWindow({0, 1, true, u"A", u""}, &a), 0u);
    ASSERT_EQ(w::AddWindow({0, 1, true, u"B", u""}, &b), 0u);
    ASSERT_EQ(w::RemoveWindow(b), 0u);
    HWND c = 0;
    ASSERT_EQ(w::AddWindow({0, 1, true, u"C", u""}, &c), 0u);
    EXPECT_GT(c, b);
    ASSERT_EQ(w::RemoveWindow(c), 0u);
    ASSERT_EQ(w::RemoveWindow(a), 0u);
    HWND d = 0;
    ASSERT_EQ(w::AddWindow({0, 1, true, u"D", u""}, &d), 0u);
    EXPECT_GT(d, c);
}

TEST_F(WindowCallsTest, DamagedAttributesReadAsNoWindows)
{
    const std::string head = "KestrovaWindows\t1\nnext\t0x00010020\n0x00010010\t100\t1\tClass\t\n";
    WriteFile(head + "\tmenu\t0x00010012\n\tmi\t0\t5\t-\t0\tOpen\n");
    std::vector<WindowRecord> list;
    ASSERT_EQ(w::ReadWindowList(&list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].menuItems.size(), 1u);
    for (const std::string& bad : {
             std::string("\tcolour\tred\n"),                                  // an unknown key
             std::string("\tcheck\t3\n"),                                     // no such check state
             std::string("\titem\t1\t2\tx\n"),                                // focused neither 0 nor 1
             std::string("\tmi\t0\t5\t-\t0\tOpen\n"),                         // an item without a menu
             std::string("\tmenu\t0x00010012\n\tmi\t1\t5\t-\t0\tOpen\n"),     // deeper than any submenu
             std::string("\tmenu\t0x00010012\n\tmi\t0\t5\tx\t0\tOpen\n"),     // an unknown flag
             std::string("\tmenu\t0x00010010\n"),                             // a menu with a window's handle
             std::string("\trect\t1\t2\t3\n"),                                // a corner short
             std::string("\tparent\t0x0\n"),                                  // parent 0 written out
         }) {
        SCOPED_TRACE(bad);
        WriteFile(head + bad);
        EXPECT_EQ(w::ReadWindowList(&list), ERROR_INVALID_DATA);
    }
    WriteFile("KestrovaWindows\t1\n\tid\t3\n");
    EXPECT_EQ(w::ReadWindowList(&list), ERROR_INVALID_DATA); // an attribute before any window
    WriteFile("KestrovaWindows\t1\npointer\tx\t1\n");
    EXPECT_EQ(w::ReadWindowList(&list), ERROR_INVALID_DATA);
}

w::LRESULT NoProcedure(HWND, UINT, w::WPARAM, w::LPARAM) { return 0; }

TEST_F(WindowCallsTest, CreatedWindowsFormATreeThatTheCallsWalk)
{
    w::WNDCLASSEXW wc;
    wc.lpfnWndProc = NoProcedure;
    wc.lpszClassName = u"FancyButton";
    wc.lpszBaseClass = u"button";
    ASSERT_NE(w::RegisterClassExW(&wc), 0);
    EXPECT_EQ(w::RegisterClassExW(&wc), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    const HWND dialog = w::CreateWindowExW(0, u"#32770", u"Options", w::WS_VISIBLE | w::WS_CAPTION, 100, 200, 300, 150, 0, 0);
    ASSERT_NE(dialog, 0u);
    const HWND group = w::CreateWindowExW(0, u"Static", u"", w::WS_CHILD, 5, 5, 100, 100, dialog, 10);
    const HWND check = w::CreateWindowExW(0, u"FancyButton", u"Wrap", w::WS_CHILD | w::BS_AUTOCHECKBOX, 10, 20, 80, 20, group, 11);
    const HWND ok = w::CreateWindowExW(0, u"BUTTON", u"OK", w::WS_CHILD | w::BS_DEFPUSHBUTTON, 10, 100, 60, 20, dialog, 1);
    ASSERT_NE(check, 0u);
    EXPECT_EQ(w::CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, 0, 0), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    EXPECT_EQ(w::CreateWindowExW(0, u"Static", u"", w::WS_CHILD, 0, 0, 1, 1, 0x1234, 1), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    EXPECT_EQ(w::GetParent(check), group);
    EXPECT_EQ(w::GetParent(dialog), 0u);
    EXPECT_EQ(w::GetDlgCtrlID(ok), 1);
    EXPECT_EQ(w::GetDlgItem(dialog, 1), ok);
    EXPECT_EQ(w::FindWindowW(u"#32770", u"Options"), dialog);
    EXPECT_EQ(w::FindWindowW(nullptr, u"OK"), 0u); // a child is no top-level window

    char16_t name[64];
    EXPECT_EQ(w::RealGetWindowClassW(check, name, 64), 6u);
    EXPECT_EQ(std::u16string(name), u"Button");
    EXPECT_EQ(w::GetClassNameW(check, name, 64), 11);
    w::RECT rect;
    ASSERT_TRUE(w::GetWindowRect(check, &rect));
    EXPECT_EQ(rect, (w::RECT{115, 225, 195, 245}));
    ASSERT_TRUE(w::GetWindowRect(w::GetDesktopWindow(), &rect));
    EXPECT_EQ(rect, (w::RECT{0, 0, w::kScreenWidth, w::kScreenHeight}));
    w::WINDOWINFO info;
    ASSERT_TRUE(w::GetWindowInfo(ok, &info));
    EXPECT_EQ(info.dwStyle & w::BS_TYPEMASK, w::BS_DEFPUSHBUTTON);

    std::vector<HWND> seen;
    ASSERT_TRUE(w::EnumChildWindows(dialog, [](HWND h, w::LPARAM p) {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return true;
    }, reinterpret_cast<w::LPARAM>(&seen)));
    EXPECT_EQ(seen, (std::vector<HWND>{group, check, ok}));
    seen.clear();
    ASSERT_TRUE(w::EnumWindows([](HWND h, w::LPARAM p) {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return true;
    }, reinterpret_cast<w::LPARAM>(&seen)));
    EXPECT_EQ(seen, std::vector<HWND>{dialog});

    EXPECT_EQ(w::IsDlgButtonChecked(group, 11), w::BST_UNCHECKED);
    EXPECT_TRUE(w::CheckDlgButton(group, 11, w::BST_CHECKED));
    EXPECT_EQ(w::IsDlgButtonChecked(group, 11), w::BST_CHECKED);
    EXPECT_FALSE(w::CheckDlgButton(group, 12, w::BST_CHECKED));
    EXPECT_EQ(plat::GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);

    EXPECT_TRUE(w::SetForegroundWindow(ok));
    EXPECT_EQ(w::GetForegroundWindow(), dialog);
    EXPECT_TRUE(w::CloseWindow(dialog));
    ASSERT_TRUE(w::GetWindowInfo(dialog, &info));
    EXPECT_NE(info.dwStyle & w::WS_MINIMIZE, 0u);
    EXPECT_TRUE(w::IsWindow(dialog));

    EXPECT_TRUE(w::DestroyWindow(dialog));
    for (HWND gone : {dialog, group, check, ok}) EXPECT_FALSE(w::IsWindow(gone));
    EXPECT_EQ(w::GetForegroundWindow(), 0u);
    EXPECT_FALSE(w::DestroyWindow(dialog));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    w::UnregisterClassW(u"FancyButton");
}

TEST_F(WindowCallsTest, ListControlsAnswerTheirInformation)
{
    HWND combo = 0, list = 0, edit = 0;
    ASSERT_EQ(w::AddWindow({0, 1, true, u"ComboBox", u""}, &combo), 0u);
    ASSERT_EQ(w::AddWindow({0, 1, true, u"ListBox", u""}, &list), 0u);
    ASSERT_EQ(w::AddWindow({0, 1, true, u"Edit", u""}, &edit), 0u);
    w::COMBOBOXINFO info;
    ASSERT_TRUE(w::GetComboBoxInfo(combo, &info));
    EXPECT_EQ(info.hwndCombo, combo);
    EXPECT_NE(info.hwndList, 0u);
    EXPECT_FALSE(w::GetComboBoxInfo(edit, &info));
    EXPECT_NE(w::GetListBoxInfo(list), 0u);
    EXPECT_EQ(w::GetListBoxInfo(edit), 0u);
}

TEST_F(WindowCallsTest, MenusAnswerAsWindowsMenusDo)
{
    WindowRecord r;
    r.processId = 1;
    r.className = u"Notepad";
    r.menuItems = FullRecord().menuItems;
    HWND window = 0;
    ASSERT_EQ(w::AddWindow(r, &window), 0u);
    const w::HMENU bar = w::GetMenu(window);
    ASSERT_NE(bar, 0u);
    EXPECT_EQ(w::GetMenuItemCount(bar), 3);
    // An item that opens a submenu has id 4294967295; a separator 0.
    EXPECT_EQ(w::GetMenuItemID(bar, 0), 4294967295u);
    EXPECT_EQ(w::GetMenuItemID(bar, 1), 0u);
    EXPECT_EQ(w::GetMenuItemID(bar, 2), 200u);
    EXPECT_EQ(w::GetMenuItemID(bar, 3), 4294967295u);

    char16_t text[256];
    struct Case {
        UINT item;
        UINT flags;
        int length;
        std::u16string text;
    };
    for (const Case& c : std::vector<Case>{
             {0, w::MF_BYPOSITION, 5, u"&File"},           // "&" kept
             {1, w::MF_BYPOSITION, 0, u""},                // a separator has no text
             {200, w::MF_BYCOMMAND, 5, u"E&xit"},
             {100, w::MF_BYCOMMAND, 12, u"&Open\tCtrl+O"}, // found in the submenu
             {7, w::MF_BYPOSITION, 0, u""},
         }) {
        SCOPED_TRACE(c.item);
        text[0] = 0;
        EXPECT_EQ(w::GetMenuStringW(bar, c.item, text, 256, c.flags), c.length);
        EXPECT_EQ(std::u16string(text), c.text);
    }
    EXPECT_EQ(w::GetMenuStringW(bar, 0, text, 3, w::MF_BYPOSITION), 2);
    EXPECT_EQ(std::u16string(text), u"&F");

    const w::HMENU file = w::GetSubMenu(bar, 0);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(w::GetSubMenu(bar, 2), 0u);
    EXPECT_EQ(w::GetMenuItemCount(file), 2);
    EXPECT_EQ(w::GetMenuState(file, 0, w::MF_BYPOSITION), w::MF_CHECKED);
    EXPECT_EQ(w::GetMenuState(file, 1, w::MF_BYPOSITION), w::MF_SEPARATOR);
    EXPECT_EQ(w::GetMenuState(bar, 0, w::MF_BYPOSITION), w::MF_POPUP | (2u << 8));
    EXPECT_EQ(w::GetMenuState(bar, 9, w::MF_BYPOSITION), 0xFFFFFFFFu);

    ASSERT_EQ(w::RemoveWindow(window), 0u);
    EXPECT_EQ(w::GetMenuItemCount(bar), -1);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_MENU_HANDLE);
    EXPECT_EQ(w::GetMenuState(file, 0, w::MF_BYPOSITION), 0xFFFFFFFFu);
}

} // namespace
