#include "tbni/kestrovaqxtbni/TbniApplication.h"

#include "common/IntlHelper/CultureHelper.h"
#include "common/QXLog.h"
#include "platform/base/WinError.h"
#include "tbni/kestrovaqxtbni/TbniResources.h"

using namespace plat::window;

namespace {

CTbniApplication* g_application = nullptr;

} // namespace

void SetTbniApplication(CTbniApplication* application) { g_application = application; }

LRESULT TbniWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (g_application == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return g_application->WindowProc(window, message, wParam, lParam);
}

CTbniApplication::CTbniApplication(TbniServices services, const plat::IClock& clock, std::string icon,
                                   std::u16string powerOptions, std::function<void(EStatusPopup)> runPopup)
    : m_services(std::move(services)),
      m_clock(clock),
      m_iconFile(std::move(icon)),
      m_powerOptions(std::move(powerOptions)),
      m_docstore(m_services.clientStatus),
      m_popups(m_services.predictiveControl, std::move(runPopup))
{
}

CTbniApplication::~CTbniApplication() = default;

std::vector<plat::gui::NotifyMenuItem> CTbniApplication::Menu()
{
    return {
        {ID_SHOW_STATUS_POPUP, CCultureHelper::GetInstance().GetString(IDS_POPUP_TITLE), false},
        {ID_ADJUST_POWER_PROPERTIES, u"_Adjust Power Properties", true},
        {IDM_EXIT, u"_Exit", false},
    };
}

LRESULT CTbniApplication::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        OnCreate(window);
        return 0;
    case WM_TBNI_ICON:
        switch (static_cast<UINT>(lParam)) {
        case plat::gui::WM_LBUTTONDBLCLK: m_popups.ShowStatusPopup(); break;
        case plat::gui::WM_RBUTTONUP:
            if (m_icon) m_icon->ShowContextMenu();
            break;
        case plat::gui::NIN_BALLOONUSERCLICK: OnBalloonClicked(); break;
        default: break;
        }
        return 0;
    case WM_COMMAND:
        switch (static_cast<UINT>(wParam & 0xFFFF)) {
        case ID_ADJUST_POWER_PROPERTIES: OpenPowerOptions(); break;
        case IDM_EXIT: DestroyWindow(window); break;
        case ID_SHOW_STATUS_POPUP: m_popups.ShowStatusPopup(); break;
        default: break;
        }
        return 0;
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMRESUMEAUTOMATIC) RunRescuedDocumentsCheck();
        return 1;
    case WM_ENDSESSION:
        // The user logs off: nothing of the session may outlive it, and nobody
        // else ends this program (the agent ends itself the same way).
        if (wParam != 0 && (static_cast<std::uint64_t>(lParam) & ENDSESSION_LOGOFF) != 0) {
            LogGlobal(qxlog::Info(), u"The session ends; the program ends with it.");
            m_icon.reset();
            PostQuitMessage(0);
        }
        return 0;
    case WM_DESTROY:
        m_icon.reset();
        PostQuitMessage(0);
        return 0;
    case WM_PAINT: return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

void CTbniApplication::OnCreate(HWND window)
{
    m_icon = std::make_unique<CTaskBarNotificationIcon>(window, WM_TBNI_ICON);
    m_icon->SetMenu(Menu());
    m_icon->SetIcon(m_iconFile);
    m_icon->SetTooltip(CCultureHelper::GetInstance().GetString(IDS_TIP));
    if (!m_icon->AddIcon()) LogGlobal(qxlog::Warn(), u"no notification-area host");
    RunRescuedDocumentsCheck();
}

bool CTbniApplication::RunRescuedDocumentsCheck()
{
    m_docstore.UpdateDocstoreInfo();
    const FILETIME time = m_docstore.Time();
    // UTC against UTC. No store is remembered as reported: the start and every
    // resume show the balloon again while the newest store is less than a day
    // old (a store with no time, 0, is never newer than that).
    if (!m_docstore.Found() || time + kRescuedDocumentsWindow < m_clock.Now() || time == 0) return false;
    if (!m_icon || !m_icon->Added()) return false;
    auto& culture = CCultureHelper::GetInstance();
    const bool shown =
        m_icon->ShowBalloon(culture.GetString(IDS_BALLOON_TEXT, culture.FormatDateTime(1, m_docstore.UnixSeconds())),
                            culture.GetString(IDS_BALLOON_TITLE));
    if (!shown)
        LogGlobal(qxlog::Warn(), u"The rescued-documents balloon was not shown (error {0:%u}).",
                  static_cast<std::uint32_t>(plat::GetLastError()));
    return shown;
}

void CTbniApplication::OnBalloonClicked()
{
    CDocstoreStatus status(m_services.clientStatus);
    if (!status.UpdateDocstoreInfo()) return;
    plat::gui::ShellExecuteW(0, u"explore", status.Folder().c_str(), nullptr, nullptr, plat::gui::SW_SHOWNORMAL);
}

void CTbniApplication::OpenPowerOptions()
{
    const std::intptr_t started = plat::gui::ShellExecuteW(0, u"open", m_powerOptions.c_str(), nullptr, u"/",
                                                           plat::gui::SW_SHOWNORMAL);
    if (started > 32) return;
    auto& culture = CCultureHelper::GetInstance();
    plat::gui::MessageBoxW(0, culture.GetString(IDS_POWER_OPTIONS_ERROR).c_str(),
                           culture.GetString(IDS_POWER_OPTIONS_CAPTION).c_str(), plat::gui::MB_OK);
}
