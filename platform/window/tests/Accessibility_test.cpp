#include "platform/window/Accessibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/Input.h"
#include "platform/window/Messages.h"

namespace {

namespace w = plat::window;
using w::HWND;
using w::WindowRecord;

HWND Add(const char16_t* className, DWORD style, std::u16string title = u"", std::vector<w::ListItem> items = {},
         HWND parent = 0, w::RECT rect = {})
{
    WindowRecord r;
    r.processId = 100;
    r.className = className;
    r.title = std::move(title);
    r.style = style;
    r.items = std::move(items);
    r.parent = parent;
    r.rect = rect;
    HWND h = 0;
    EXPECT_EQ(w::AddWindow(r, &h), 0u);
    return h;
}

CComPtr<IAccessible> Accessible(HWND h, LONG id = w::OBJID_CLIENT)
{
    CComPtr<IAccessible> a;
    EXPECT_EQ(w::AccessibleObjectFromWindow(h, id, IID_IAccessible, a.ReceiveVoid()), S_OK);
    return a;
}

std::u16string RoleText(IAccessible* a, LONG child = 0)
{
    VARIANT role;
    if (a->get_accRole(VARIANT::FromI4(child), &role) != S_OK) return u"?";
    char16_t text[64];
    w::GetRoleTextW(static_cast<DWORD>(role.IntVal()), text, 64);
    return text;
}

DWORD State(IAccessible* a, LONG child = 0)
{
    VARIANT state;
    EXPECT_EQ(a->get_accState(VARIANT::FromI4(child), &state), S_OK);
    return static_cast<DWORD>(state.IntVal());
}

class AccessibilityTest : public ::testing::Test {
protected:
    plat::testing::TempStateRoot root;
};

TEST_F(AccessibilityTest, EachControlAnswersItsNameValueRoleAndState)
{
    const HWND dialog = Add(u"#32770", w::WS_CAPTION, u"Save changes?");
    const HWND ok = Add(u"Button", w::WS_CHILD | w::BS_DEFPUSHBUTTON, u"&OK", {}, dialog);
    const HWND cancel = Add(u"Button", w::WS_CHILD, u"Cancel", {}, dialog);
    const HWND check = Add(u"Button", w::WS_CHILD | w::BS_AUTOCHECKBOX, u"Wrap", {}, dialog);
    const HWND edit = Add(u"Edit", w::WS_CHILD, u"typed text", {}, dialog);
    const HWND view = Add(u"SysListView32", w::WS_CHILD, u"", {{u"one"}, {u"two", true, true}}, dialog);
    w::SendMessageW(check, w::BM_SETCHECK, w::BST_CHECKED, 0);

    struct Case {
        HWND window;
        LONG child;
        std::u16string name;
        std::u16string value;
        std::u16string role;
        DWORD stateHas;
        DWORD stateLacks;
    };
    for (const Case& c : std::vector<Case>{
             {ok, 0, u"&OK", u"", u"push button", w::STATE_SYSTEM_DEFAULT, w::STATE_SYSTEM_CHECKED},
             {cancel, 0, u"Cancel", u"", u"push button", w::STATE_SYSTEM_FOCUSABLE, w::STATE_SYSTEM_DEFAULT},
             {check, 0, u"Wrap", u"", u"check box", w::STATE_SYSTEM_CHECKED, w::STATE_SYSTEM_DEFAULT},
             {edit, 0, u"", u"typed text", u"editable text", w::STATE_SYSTEM_FOCUSABLE, w::STATE_SYSTEM_CHECKED},
             {view, 2, u"two", u"", u"list item", w::STATE_SYSTEM_SELECTED | w::STATE_SYSTEM_FOCUSED, 0},
             {view, 1, u"one", u"", u"list item", w::STATE_SYSTEM_SELECTABLE, w::STATE_SYSTEM_SELECTED},
             {dialog, 0, u"Save changes?", u"", u"dialog", 0, w::STATE_SYSTEM_FOCUSABLE},
         }) {
        SCOPED_TRACE(std::string(c.role.begin(), c.role.end()) + " " + std::to_string(c.child));
        CComPtr<IAccessible> a = Accessible(c.window);
        BSTR name, value;
        a->get_accName(VARIANT::FromI4(c.child), &name);
        a->get_accValue(VARIANT::FromI4(c.child), &value);
        EXPECT_EQ(name.View(), c.name);
        EXPECT_EQ(value.View(), c.value);
        EXPECT_EQ(RoleText(a.Get(), c.child), c.role);
        const DWORD state = State(a.Get(), c.child);
        EXPECT_EQ(state & c.stateHas, c.stateHas);
        EXPECT_EQ(state & c.stateLacks, 0u);
    }
    BSTR none;
    EXPECT_EQ(Accessible(view)->get_accName(VARIANT::FromI4(3), &none), E_INVALIDARG);

    // Actions go through the window's messages.
    EXPECT_EQ(Accessible(edit)->put_accValue(VARIANT::FromI4(0), BSTR(u"new")), S_OK);
    char16_t text[16];
    EXPECT_EQ(w::GetWindowTextW(edit, text, 16), 3);
    EXPECT_EQ(Accessible(view)->accSelect(w::SELFLAG_TAKEFOCUS | w::SELFLAG_TAKESELECTION, VARIANT::FromI4(1)), S_OK);
    EXPECT_EQ(State(Accessible(view).Get(), 1) & (w::STATE_SYSTEM_SELECTED | w::STATE_SYSTEM_FOCUSED),
              w::STATE_SYSTEM_SELECTED | w::STATE_SYSTEM_FOCUSED);
    EXPECT_EQ(State(Accessible(view).Get(), 2) & (w::STATE_SYSTEM_SELECTED | w::STATE_SYSTEM_FOCUSED), 0u);
    EXPECT_EQ(Accessible(check)->accDoDefaultAction(VARIANT::FromI4(0)), S_OK);
    EXPECT_EQ(w::SendMessageW(check, w::BM_GETCHECK, 0, 0), 0);
}

TEST_F(AccessibilityTest, TheTitleBarsCloseButtonIsThereOnlyWithAWindowMenu)
{
    const HWND plain = Add(u"#32770", w::WS_CAPTION, u"No close box");
    const HWND closable = Add(u"#32770", w::WS_CAPTION | w::WS_SYSMENU, u"Closable");
    CComPtr<IAccessible> bar = Accessible(plain, w::OBJID_TITLEBAR);
    EXPECT_EQ(RoleText(bar.Get()), u"title bar");
    EXPECT_NE(State(bar.Get(), w::kTitleBarCloseButton) & w::STATE_SYSTEM_INVISIBLE, 0u);
    EXPECT_EQ(bar->accDoDefaultAction(VARIANT::FromI4(w::kTitleBarCloseButton)), DISP_E_MEMBERNOTFOUND);
    EXPECT_TRUE(w::IsWindow(plain));

    CComPtr<IAccessible> other = Accessible(closable, w::OBJID_TITLEBAR);
    EXPECT_EQ(State(other.Get(), w::kTitleBarCloseButton) & w::STATE_SYSTEM_INVISIBLE, 0u);
    EXPECT_EQ(other->accDoDefaultAction(VARIANT::FromI4(w::kTitleBarCloseButton)), S_OK);
    EXPECT_FALSE(w::IsWindow(closable)); // no process serves it: its record closed
    EXPECT_EQ(w::AccessibleObjectFromWindow(closable, w::OBJID_CLIENT, IID_IAccessible, nullptr), E_POINTER);
    void* object = nullptr;
    EXPECT_EQ(w::AccessibleObjectFromWindow(closable, w::OBJID_CLIENT, IID_IAccessible, &object), E_INVALIDARG);
}

TEST_F(AccessibilityTest, RoleTextsAreWindowsEnglishOnes)
{
    char16_t text[32];
    EXPECT_EQ(w::GetRoleTextW(w::ROLE_SYSTEM_PUSHBUTTON, text, 32), 11u);
    EXPECT_EQ(std::u16string(text), u"push button");
    EXPECT_EQ(w::GetRoleTextW(w::ROLE_SYSTEM_TEXT, nullptr, 0), 13u);
    EXPECT_EQ(w::GetRoleTextW(9999, text, 32), 14u);
    EXPECT_EQ(std::u16string(text), u"unknown object");
    EXPECT_EQ(w::GetRoleTextW(w::ROLE_SYSTEM_LISTITEM, text, 5), 4u);
    EXPECT_EQ(std::u16string(text), u"list");
}

// --- input -------------------------------------------------------------------

TEST_F(AccessibilityTest, APressAndReleaseOverAButtonClicksItAndInputIsTimed)
{
    plat::ManualClock clock;
    plat::SetClock(&clock);
    const HWND dialog = Add(u"#32770", w::WS_VISIBLE, u"", {}, 0, {100, 100, 400, 300});
    const HWND box = Add(u"Button", w::WS_CHILD | w::BS_AUTOCHECKBOX, u"Box", {}, dialog, {110, 110, 210, 130});

    auto mouse = [](DWORD flags, LONG x = 0, LONG y = 0) {
        w::INPUT in;
        in.type = w::INPUT_MOUSE;
        in.mi.dwFlags = flags;
        in.mi.dx = x;
        in.mi.dy = y;
        return in;
    };
    auto absolute = [](LONG pixel, LONG span) { return static_cast<LONG>(pixel * 65535 / span); };
    const std::vector<w::INPUT> click = {
        mouse(w::MOUSEEVENTF_MOVE | w::MOUSEEVENTF_ABSOLUTE, absolute(150, w::kScreenWidth), absolute(120, w::kScreenHeight)),
        mouse(w::MOUSEEVENTF_LEFTDOWN), mouse(w::MOUSEEVENTF_LEFTUP)};
    EXPECT_EQ(w::SendInput(3, click.data(), sizeof(w::INPUT)), 3u);
    w::POINT at;
    ASSERT_TRUE(w::GetCursorPos(&at));
    EXPECT_EQ(at.x, 150);
    EXPECT_EQ(at.y, 120);
    EXPECT_EQ(w::SendMessageW(box, w::BM_GETCHECK, 0, 0), 1);

    // Pressed over the box, released outside: no click.
    clock.Advance(5000 * plat::kTicksPerMillisecond);
    const std::vector<w::INPUT> drag = {mouse(w::MOUSEEVENTF_LEFTDOWN), mouse(w::MOUSEEVENTF_MOVE, 100, 0),
                                        mouse(w::MOUSEEVENTF_LEFTUP)};
    EXPECT_EQ(w::SendInput(3, drag.data(), sizeof(w::INPUT)), 3u);
    EXPECT_EQ(w::SendMessageW(box, w::BM_GETCHECK, 0, 0), 1);
    w::LASTINPUTINFO info;
    ASSERT_TRUE(w::GetLastInputInfo(&info));
    EXPECT_EQ(info.dwTime, static_cast<DWORD>(clock.SinceBoot() / plat::kTicksPerMillisecond));
    EXPECT_EQ(w::SendInput(1, drag.data(), 3), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    plat::SetClock(nullptr);
}

TEST_F(AccessibilityTest, SendKeysSyntaxBecomesKeyMessages)
{
    using M = w::KeyMessage;
    constexpr UINT D = w::WM_KEYDOWN, U = w::WM_KEYUP, C = w::WM_CHAR;
    struct Case {
        std::u16string keys;
        std::vector<M> messages;
    };
    for (const Case& c : std::vector<Case>{
             {u"+a", {{D, w::VK_SHIFT}, {D, 'A'}, {C, 'A'}, {U, 'A'}, {U, w::VK_SHIFT}}},
             {u"^c", {{D, w::VK_CONTROL}, {D, 'C'}, {C, 3}, {U, 'C'}, {U, w::VK_CONTROL}}},
             {u"%f",
              {{w::WM_SYSKEYDOWN, w::VK_MENU}, {w::WM_SYSKEYDOWN, 'F'}, {w::WM_SYSCHAR, 'f'}, {w::WM_SYSKEYUP, 'F'},
               {U, w::VK_MENU}}},
             {u"~", {{D, w::VK_RETURN}, {C, '\r'}, {U, w::VK_RETURN}}},
             {u"{ENTER}", {{D, w::VK_RETURN}, {C, '\r'}, {U, w::VK_RETURN}}},
             {u"{{}", {{D, w::VK_PACKET}, {C, '{'}, {U, w::VK_PACKET}}},
             {u"{}}", {{D, w::VK_PACKET}, {C, '}'}, {U, w::VK_PACKET}}},
             {u"{a 3}", {{D, 'A'}, {C, 'a'}, {U, 'A'}, {D, 'A'}, {C, 'a'}, {U, 'A'}, {D, 'A'}, {C, 'a'}, {U, 'A'}}},
             {u"+(ab)",
              {{D, w::VK_SHIFT}, {D, 'A'}, {C, 'A'}, {U, 'A'}, {U, w::VK_SHIFT},
               {D, w::VK_SHIFT}, {D, 'B'}, {C, 'B'}, {U, 'B'}, {U, w::VK_SHIFT}}},
         }) {
        SCOPED_TRACE(std::string(c.keys.begin(), c.keys.end()));
        std::vector<w::KeyStroke> strokes;
        ASSERT_EQ(w::ParseSendKeys(c.keys, &strokes, nullptr), 0u);
        EXPECT_EQ(w::KeyMessagesOf(strokes), c.messages);
    }
    struct Bad {
        std::u16string keys;
        std::size_t at;
    };
    for (const Bad& b : std::vector<Bad>{{u"ab{", 2}, {u"{ENTER", 0}, {u"{NOSUCHKEY}", 1}, {u"a)", 1},
                                         {u"(ab", 3}, {u"{a x}", 3}, {u"+", 1}, {u"x}", 1}}) {
        SCOPED_TRACE(std::string(b.keys.begin(), b.keys.end()));
        std::vector<w::KeyStroke> strokes;
        std::size_t at = 99;
        EXPECT_EQ(w::ParseSendKeys(b.keys, &strokes, &at), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(at, b.at);
    }
}

TEST_F(AccessibilityTest, TheShellTypesIntoTheFocusedControl)
{
    ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(w::RegisterShellClass(), S_OK);
    EXPECT_EQ(w::RegisterShellClass(), S_OK);
    const HWND dialog = Add(u"#32770", w::WS_VISIBLE, u"");
    const HWND edit = Add(u"Edit", w::WS_CHILD, u"", {}, dialog);
    ASSERT_EQ(Accessible(edit)->accSelect(w::SELFLAG_TAKEFOCUS, VARIANT::FromI4(0)), S_OK);
    CComPtr<IWshShell2> shell;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_WshShell, 23, shell), S_OK);
    VARIANT wait;
    EXPECT_EQ(shell->SendKeys(BSTR(u"Hi{!}~+x"), &wait), S_OK);
    char16_t text[16];
    EXPECT_EQ(w::GetWindowTextW(edit, text, 16), 4);
    EXPECT_EQ(std::u16string(text), u"Hi!X");
    EXPECT_EQ(shell->SendKeys(BSTR(u"{"), &wait), E_INVALIDARG);
    EXPECT_EQ(w::GetWindowTextW(edit, text, 16), 4);
    shell = nullptr;
    plat::CoUninitialize();
}

} // namespace
