#pragma once
// COSWindow: one window of the desktop, known by its handle. Reads the window's
// accessible name, role, state and value, its class and text; acts on it
// (foreground, click, dismiss a dialog, select a list item, check a box,
// minimise, type characters) and reaches its menu bar and child windows.
// Sending with timeout means SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 5000 ms.
#include <vector>

#include "orvandel/OrvandelModule.h"
#include "platform/window/Accessibility.h"
#include "platform/window/WindowCalls.h"

namespace orvandel {

class COSWindow final : public COrvandelObject<COSWindow, IOSWindow, CLSID_OSWindow> {
public:
    COSWindow();

    void SetHandle(plat::window::HWND handle) noexcept { m_handle = handle; }
    plat::window::HWND Handle() const noexcept { return m_handle; }

    HRESULT get_AccName(BSTR* name) override;
    HRESULT get_AccRole(BSTR* role) override;
    HRESULT get_AccState(VARIANT* state) override;
    HRESULT get_AccValue(BSTR* value) override;
    HRESULT get_Class(BSTR* className) override;
    HRESULT get_HWND(std::uint64_t* handle) override;
    HRESULT get_Text(BSTR* text) override;
    HRESULT put_Text(const BSTR& text) override;
    HRESULT Activate(VARIANT_BOOL* result) override;
    HRESULT ClickButton() override;
    HRESULT Dismiss() override;
    HRESULT GetMenu(IOSMenu** menu) override;
    HRESULT GetMenuItemByPath(const BSTR& path, IOSMenuItem** item) override;
    HRESULT GetChildWindows(IWindowCollection** windows) override;
    HRESULT SelectItem(const VARIANT& item, VARIANT_BOOL* result) override;
    HRESULT SetChecked(VARIANT_BOOL checked, VARIANT_BOOL* result) override;
    HRESULT Minimize(VARIANT_BOOL* result) override;
    HRESULT SendChars(const BSTR& text) override;
    HRESULT SendBackspace() override;
    HRESULT SendDelete() override;

private:
    HRESULT GetAccessible(CComPtr<IAccessible>& accessible);
    HRESULT LoadWindowInfo();
    // SendMessageTimeoutW with the library's flags and time-out; false when it
    // failed or timed out (last error set).
    bool SendWithTimeout(UINT message, plat::window::WPARAM wParam, plat::window::LPARAM lParam,
                         std::uintptr_t* answer = nullptr) const;
    HRESULT SelectInListView(const VARIANT& item, VARIANT_BOOL* result);
    HRESULT WalkMenuPath(const BSTR& path, IOSMenuItem** item);

    plat::window::HWND m_handle = 0;
    bool m_infoLoaded = false;
    plat::window::WINDOWINFO m_info;
    std::u16string m_realClass;
};

// The text a window shows a script: its accessible value, else its accessible
// name, else its window text (WM_GETTEXT, sent with the library's time-out; a
// failed send is that failure as a Win32 error in *error).
HRESULT WindowText(plat::window::HWND window, BSTR* text, DWORD* error);

// Runs `work` on one reading of the desktop's table: the window calls it makes
// see that state (they run inside a window enumeration). For reading only.
inline thread_local bool t_inDesktopSnapshot = false;
template <class F>
void WithDesktopSnapshot(F&& work)
{
    if (t_inDesktopSnapshot) {
        work();
        return;
    }
    struct Context {
        F* work;
        bool ran;
    } context{&work, false};
    plat::window::EnumWindows(
        [](plat::window::HWND, plat::window::LPARAM param) {
            auto* c = reinterpret_cast<Context*>(param);
            c->ran = true;
            t_inDesktopSnapshot = true;
            struct Leave {
                ~Leave() { t_inDesktopSnapshot = false; }
            } leave;
            (*c->work)();
            return false;
        },
        reinterpret_cast<plat::window::LPARAM>(&context));
    if (!context.ran) work();
}

// A new window collection holding window objects for the handles, in order.
HRESULT MakeWindowCollection(const std::vector<plat::window::HWND>& handles, IWindowCollection** windows);

} // namespace orvandel
