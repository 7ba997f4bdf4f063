#include "orvandel/Input.h"

#include <atomic>

#include "common/ErrorReporting.h"
#include "common/SourceLocation.h"
#include "orvandel/DispHelpers.h"
#include "platform/base/WinError.h"
#include "platform/window/WindowCalls.h"

namespace orvandel {

namespace w = plat::window;

namespace {
std::atomic<ShellActivation> g_shellActivation{nullptr};
} // namespace

void SetShellActivationForTesting(ShellActivation activation) noexcept { g_shellActivation.store(activation); }

HRESULT NormalizeToDesktop(const w::RECT& desktop, LONG x, LONG y, LONG* dx, LONG* dy)
{
    const LONG width = desktop.right - desktop.left;
    const LONG height = desktop.bottom - desktop.top;
    if (width <= 0 || height <= 0) return E_FAIL;
    *dx = static_cast<LONG>(static_cast<float>(x) / static_cast<float>(width) * 65535.0f);
    *dy = static_cast<LONG>(static_cast<float>(y) / static_cast<float>(height) * 65535.0f);
    return S_OK;
}

// ---- CMouse -------------------------------------------------------------------

CMouse::CMouse()
    : COrvandelObject({
          {u"SetMousePosition", 1, DISPATCH_METHOD, 3, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               LONG x = 0, y = 0;
               if (const HRESULT hr = disp::I4(args, 0, x); FAILED(hr)) return hr;
               if (const HRESULT hr = disp::I4(args, 1, y); FAILED(hr)) return hr;
               VARIANT relativeTo;
               if (const HRESULT hr = disp::Any(args, 2, relativeTo); FAILED(hr)) return hr;
               return SetMousePosition(x, y, relativeTo);
           }},
          {u"LeftButtonDown", 2, DISPATCH_METHOD, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult { return LeftButtonDown(); }},
          {u"LeftButtonUp", 3, DISPATCH_METHOD, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult { return LeftButtonUp(); }},
      })
{
}

HRESULT CMouse::SetMousePosition(LONG x, LONG y, const VARIANT& relativeTo)
{
    CTraceScope trace(u"CMouse::SetMousePosition");
    const VARTYPE type = relativeTo.Type();
    if (type != VT_DISPATCH && type != VT_UNKNOWN) {
        Log(qxlog::Error(), u"Invalid variant type {0:%d}", static_cast<int>(type));
        return Errors::DispatchError(DISP_E_TYPEMISMATCH);
    }
    if (type == VT_DISPATCH)
        Log(qxlog::Debug(), u"Relative move to IDispatch requested with x = {0:%ld}, y = {1:%ld}", static_cast<long>(x),
            static_cast<long>(y));
    else
        Log(qxlog::Debug(), u"Relative move to IUnknown requested with x = {0:%ld}, y = {1:%ld}", static_cast<long>(x),
            static_cast<long>(y));
    CComPtr<IUnknown> object(relativeTo.UnknownVal());
    if (!object) return Errors::DispatchError(E_POINTER);
    return Errors::DispatchError(MoveRelative(x, y, object.Get()));
}

HRESULT CMouse::MoveRelative(LONG x, LONG y, IUnknown* object)
{
    CTraceScope trace(u"CMouse::MoveRelative");
    CComPtr<IOSWindow> window;
    if (FAILED(object->QueryInterface(IOSWindow::kIID, window.ReceiveVoid())) || !window) {
        Log(qxlog::Error(), u"Invalid object type");
        return DISP_E_TYPEMISMATCH;
    }
    std::uint64_t handle = 0;
    if (const HRESULT hr = window->get_HWND(&handle); FAILED(hr)) return hr;
    w::RECT rect;
    if (!w::GetWindowRect(static_cast<w::HWND>(handle), &rect)) {
        const DWORD error = plat::GetLastError();
        LogOSErrorA(QX_HERE, error, "GetWindowRect");
        return Errors::DispatchWin32Error(error, u"GetWindowRect");
    }
    LONG dx = 0, dy = 0;
    if (const HRESULT hr = GetNormalizedCoordinates(x + rect.left, y + rect.top, &dx, &dy); FAILED(hr))
        return Errors::DispatchError(hr);
    w::INPUT input;
    input.type = w::INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.dwFlags = w::MOUSEEVENTF_MOVE | w::MOUSEEVENTF_ABSOLUTE;
    if (w::SendInput(1, &input, sizeof input) != 1) return Errors::DispatchWin32Error(plat::GetLastError(), u"SendInput");
    return S_OK;
}

HRESULT CMouse::GetNormalizedCoordinates(LONG x, LONG y, LONG* dx, LONG* dy)
{
    const w::HWND desktop = w::GetDesktopWindow();
    if (desktop == 0) {
        const DWORD error = plat::GetLastError();
        LogOSErrorA(QX_HERE, error, "GetDesktopWindow");
        return qxcom::HResultFromWin32Code(static_cast<std::int32_t>(error != 0 ? error : ERROR_INVALID_WINDOW_HANDLE));
    }
    w::RECT rect;
    if (!w::GetWindowRect(desktop, &rect)) {
        const DWORD error = plat::GetLastError();
        LogOSErrorA(QX_HERE, error, "GetWindowRect");
        return qxcom::HResultFromWin32Code(static_cast<std::int32_t>(error));
    }
    return NormalizeToDesktop(rect, x, y, dx, dy);
}

HRESULT CMouse::SendMouse(LONG dx, LONG dy, DWORD flags, const char* location)
{
    w::INPUT input;
    input.type = w::INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.dwFlags = flags;
    if (w::SendInput(1, &input, sizeof input) != 1) {
        const DWORD error = plat::GetLastError();
        LogOSErrorA(CSourceLocation{__FILE__, location, static_cast<std::uint32_t>(__LINE__)}, error, "SendInput");
        return Errors::DispatchWin32Error(error, u"SendInput");
    }
    return S_OK;
}

HRESULT CMouse::LeftButtonDown()
{
    CTraceScope trace(u"CMouse::LeftButtonDown");
    return SendMouse(0, 0, w::MOUSEEVENTF_LEFTDOWN, "CMouse::LeftButtonDown");
}

HRESULT CMouse::LeftButtonUp() { return SendMouse(0, 0, w::MOUSEEVENTF_LEFTUP, "CMouse::LeftButtonUp"); }

// ---- CKeyboard ----------------------------------------------------------------

CKeyboard::CKeyboard()
    : COrvandelObject({
          {u"SendKeys", 1, DISPATCH_METHOD, 1, 1,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR keys;
               if (const HRESULT hr = disp::Bstr(args, 0, keys); FAILED(hr)) return hr;
               VARIANT wait;
               if (const HRESULT hr = disp::Any(args, 1, wait); FAILED(hr)) return hr;
               return SendKeys(keys, wait);
           }},
          {u"SendText", 2, DISPATCH_METHOD, 1, 1,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR text;
               if (const HRESULT hr = disp::Bstr(args, 0, text); FAILED(hr)) return hr;
               VARIANT wait;
               if (const HRESULT hr = disp::Any(args, 1, wait); FAILED(hr)) return hr;
               return SendText(text, wait);
           }},
      })
{
}

std::u16string CKeyboard::EscapeForSendKeys(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (std::u16string_view(u"%()+[]^{}~").find(c) != std::u16string_view::npos) {
            out.push_back(u'{');
            out.push_back(c);
            out.push_back(u'}');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

HRESULT CKeyboard::Shell(IWshShell2** shell)
{
    if (!m_shell) {
        const ShellActivation activation = g_shellActivation.load();
        const HRESULT hr =
            activation != nullptr
                ? activation(IWshShell2::kIID, m_shell.ReceiveVoid())
                : plat::CoCreateInstance(CLSID_WshShell, nullptr, kActivationContext, IWshShell2::kIID, m_shell.ReceiveVoid());
        if (FAILED(hr)) return Errors::DispatchError(hr);
    }
    *shell = m_shell.Get();
    return S_OK;
}

HRESULT CKeyboard::SendKeys(const BSTR& keys, const VARIANT& wait)
{
    IWshShell2* shell = nullptr;
    if (const HRESULT hr = Shell(&shell); FAILED(hr)) return hr;
    VARIANT waitArg = wait;
    shell->SendKeys(keys, &waitArg);
    return S_OK;
}

HRESULT CKeyboard::SendText(const BSTR& text, const VARIANT& wait)
{
    IWshShell2* shell = nullptr;
    if (const HRESULT hr = Shell(&shell); FAILED(hr)) return hr;
    VARIANT waitArg = wait;
    shell->SendKeys(BSTR(EscapeForSendKeys(text.View())), &waitArg);
    return S_OK;
}

} // namespace orvandel
