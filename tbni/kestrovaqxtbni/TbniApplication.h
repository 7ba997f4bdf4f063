#pragma once
// The notification-area program without its display: the hidden window's
// procedure, the icon with its menu, the rescued-documents check and the
// pop-ups' launcher. The program's main (view/) runs it in GTK's loop; tests
// drive it with fakes of the service, the shell and the notification area.
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Clock.h"
#include "platform/window/Messages.h"
#include "tbni/kestrovaqxtbni/DocstoreStatus.h"
#include "tbni/kestrovaqxtbni/StatusPopups.h"
#include "tbni/kestrovaqxtbni/TaskBarNotificationIcon.h"

inline constexpr char16_t kTbniWindowClass[] = u"KESTROVAQXTBNI";
inline constexpr char16_t kTbniWindowTitle[] = u"KestrovaQXTBNI";
inline constexpr char16_t kTbniMutexName[] = u"Local\\KestrovaQXTBNI_52211BDF-DBEA-42b9-8303-99A6A84D58D8";

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr std::uint32_t ENDSESSION_LOGOFF = 0x80000000u;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT PBT_APMRESUMEAUTOMATIC = 18;
inline constexpr UINT WM_TBNI_ICON = plat::window::WM_USER + 1;

// One day in 100-ns units.
inline constexpr std::uint64_t kRescuedDocumentsWindow = 864000000000ull;

class CTbniApplication {
public:
    // icon: the icon file (107); powerOptions: the program "Adjust Power
    // Properties" starts; runPopup runs a pop-up modally (the view's).
    CTbniApplication(TbniServices services, const plat::IClock& clock, std::string icon, std::u16string powerOptions,
                     std::function<void(EStatusPopup)> runPopup);
    ~CTbniApplication();

    // The hidden window's procedure (WM_CREATE included: the program sends it
    // right after making the window, as CreateWindowExW does on Windows).
    plat::window::LRESULT WindowProc(plat::window::HWND window, UINT message, plat::window::WPARAM wParam,
                                     plat::window::LPARAM lParam);

    // The balloon when the newest store is less than a day old, at every call
    // (the start, each resume); true when one was shown, false (logged) when
    // the notification area did not show it.
    bool RunRescuedDocumentsCheck();
    void OpenPowerOptions();
    CStatusPopupLauncher& Popups() { return m_popups; }
    CTaskBarNotificationIcon* Icon() { return m_icon.get(); }

    // Menu 130's first submenu, with the pop-up's entry first.
    static std::vector<plat::gui::NotifyMenuItem> Menu();

private:
    void OnCreate(plat::window::HWND window);
    void OnBalloonClicked();

    TbniServices m_services;
    const plat::IClock& m_clock;
    std::string m_iconFile;
    std::u16string m_powerOptions;
    std::unique_ptr<CTaskBarNotificationIcon> m_icon;
    CDocstoreStatus m_docstore;
    CStatusPopupLauncher m_popups;
};

// The process's application, for the window procedure the class registers.
void SetTbniApplication(CTbniApplication* application);
plat::window::LRESULT TbniWindowProc(plat::window::HWND window, UINT message, plat::window::WPARAM wParam,
                                     plat::window::LPARAM lParam);
