#pragma once
// The mouse (CMouse: moves the pointer to a point relative to a window object and
// presses and releases the left button, through SendInput) and the keyboard
// (CKeyboard: key sequences and literal text through the script host's shell
// object, made by activation on first use and kept).
#include <string>

#include "common/QXLog.h"
#include "orvandel/OrvandelModule.h"
#include "platform/window/Input.h"

namespace orvandel {

// The absolute input coordinates of a screen point on a desktop of that
// rectangle: each coordinate over the size, times 65535, in single precision,
// truncated; nothing clamped. E_FAIL for a desktop of no size.
HRESULT NormalizeToDesktop(const plat::window::RECT& desktop, LONG x, LONG y, LONG* dx, LONG* dy);

class CMouse final : public COrvandelObject<CMouse, IMouse, CLSID_Mouse> {
public:
    CMouse();

    HRESULT SetMousePosition(LONG x, LONG y, const VARIANT& relativeTo) override;
    HRESULT LeftButtonDown() override;
    HRESULT LeftButtonUp() override;

private:
    HRESULT MoveRelative(LONG x, LONG y, IUnknown* object);
    HRESULT GetNormalizedCoordinates(LONG x, LONG y, LONG* dx, LONG* dy);
    HRESULT SendMouse(LONG dx, LONG dy, DWORD flags, const char* location);

    QX_CLASS_LOGGER("Orvandel.Mouse")
};

// For tests: what makes a keyboard's shell object, in place of the activation of
// the shell class (null restores it). Process-wide.
using ShellActivation = HRESULT (*)(REFIID iid, void** object);
void SetShellActivationForTesting(ShellActivation activation) noexcept;

class CKeyboard final : public COrvandelObject<CKeyboard, IKeyboard, CLSID_Keyboard> {
public:
    CKeyboard();

    HRESULT SendKeys(const BSTR& keys, const VARIANT& wait) override;
    HRESULT SendText(const BSTR& text, const VARIANT& wait) override;

    // Each of % ( ) + [ ] ^ { } ~ between braces, so the shell types the text as it is.
    static std::u16string EscapeForSendKeys(std::u16string_view text);

private:
    HRESULT Shell(IWshShell2** shell);

    CComPtr<IWshShell2> m_shell;
};

} // namespace orvandel
