// Menus a program builds (CreateMenu, AppendMenuW) read back through the menu
// calls once a window has them.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/Messages.h"

namespace {

namespace w = plat::window;

std::u16string MenuText(w::HMENU menu, UINT position)
{
    char16_t text[64];
    const int n = w::GetMenuStringW(menu, position, text, 64, w::MF_BYPOSITION);
    return std::u16string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(Menus, ABuiltMenuIsTheWindowsMenuBar)
{
    plat::testing::TempStateRoot root;
    const w::HMENU bar = w::CreateMenu();
    const w::HMENU file = w::CreateMenu();
    ASSERT_NE(bar, 0u);
    ASSERT_NE(file, bar);
    ASSERT_TRUE(w::AppendMenuW(file, w::MF_STRING, 101, u"&Open"));
    ASSERT_TRUE(w::AppendMenuW(file, w::MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(w::AppendMenuW(file, w::MF_STRING | w::MF_CHECKED, 102, u"E&xit"));
    ASSERT_TRUE(w::AppendMenuW(bar, w::MF_POPUP, file, u"&File"));
    // A submenu belongs to one menu.
    EXPECT_FALSE(w::AppendMenuW(bar, w::MF_POPUP, file, u"Again"));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_MENU_HANDLE);

    const w::HWND window = w::CreateWindowExW(0, u"#32770", u"app", w::WS_VISIBLE, 0, 0, 100, 100, 0, bar);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(w::GetMenu(window), bar);
    EXPECT_EQ(w::GetMenuItemCount(bar), 1);
    EXPECT_EQ(w::GetMenuItemID(bar, 0), 0xFFFFFFFFu);
    EXPECT_EQ(w::GetSubMenu(bar, 0), file);
    EXPECT_EQ(MenuText(bar, 0), u"&File");
    EXPECT_EQ(w::GetMenuItemCount(file), 3);
    EXPECT_EQ(w::GetMenuItemID(file, 0), 101u);
    EXPECT_EQ(w::GetMenuState(file, 1, w::MF_BYPOSITION), w::MF_SEPARATOR);
    EXPECT_EQ(w::GetMenuState(file, 102, w::MF_BYCOMMAND), w::MF_CHECKED);
    // Appended to a window's menu in place.
    ASSERT_TRUE(w::AppendMenuW(file, w::MF_STRING, 103, u"&Close"));
    EXPECT_EQ(w::GetMenuItemID(file, 3), 103u);
    EXPECT_EQ(MenuText(file, 3), u"&Close");

    // A menu that is none, or one a window already has, cannot be given again.
    EXPECT_FALSE(w::AppendMenuW(0x7FFFFFF1, w::MF_STRING, 1, u"x"));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_MENU_HANDLE);
    EXPECT_EQ(w::CreateWindowExW(0, u"#32770", u"second", 0, 0, 0, 10, 10, 0, bar), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_MENU_HANDLE);
    EXPECT_TRUE(w::DestroyWindow(window));
}

} // namespace
