#include "tbni/kestrovaqxtbni/TaskBarNotificationIcon.h"

using namespace plat::gui;

CTaskBarNotificationIcon::CTaskBarNotificationIcon(HWND owner, UINT callbackMessage)
    : m_owner(owner), m_callbackMessage(callbackMessage)
{
}

CTaskBarNotificationIcon::~CTaskBarNotificationIcon()
{
    if (m_added) DeleteIcon();
}

NOTIFYICONDATAW CTaskBarNotificationIcon::Data(UINT flags) const
{
    NOTIFYICONDATAW data;
    data.hWnd = m_owner;
    data.uID = 0;
    data.uFlags = flags;
    return data;
}

void CTaskBarNotificationIcon::SetIcon(const std::string& icon)
{
    m_icon = icon;
    if (!m_added) return;
    NOTIFYICONDATAW data = Data(NIF_ICON);
    data.icon = m_icon;
    m_added = Shell_NotifyIconW(NIM_MODIFY, &data);
}

void CTaskBarNotificationIcon::SetTooltip(const std::u16string& text)
{
    m_tip = text;
    if (!m_added) return;
    NOTIFYICONDATAW data = Data(NIF_TIP);
    data.szTip = m_tip;
    m_added = Shell_NotifyIconW(NIM_MODIFY, &data);
}

void CTaskBarNotificationIcon::SetMenu(std::vector<NotifyMenuItem> menu) { m_menu = std::move(menu); }

bool CTaskBarNotificationIcon::AddIcon()
{
    if (m_icon.empty()) return false;
    NOTIFYICONDATAW data = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP | (m_menu.empty() ? 0 : NIF_MENU));
    data.uCallbackMessage = m_callbackMessage;
    data.icon = m_icon;
    data.szTip = m_tip;
    data.menu = m_menu;
    m_added = Shell_NotifyIconW(NIM_ADD, &data);
    return m_added;
}

bool CTaskBarNotificationIcon::ShowBalloon(const std::u16string& text, const std::u16string& title)
{
    if (!m_added) return false;
    NOTIFYICONDATAW data = Data(NIF_INFO);
    data.szInfo = text;
    data.szInfoTitle = title;
    data.uTimeout = kBalloonTimeoutMs;
    data.dwInfoFlags = NIIF_INFO;
    // A balloon that no notification server took leaves the icon on its panel:
    // the icon stays added, so a later balloon is tried again.
    return Shell_NotifyIconW(NIM_MODIFY, &data);
}

void CTaskBarNotificationIcon::ShowContextMenu()
{
    if (m_menu.empty() || !m_added) return;
    NOTIFYICONDATAW data = Data(NIF_MENU);
    data.menu = m_menu;
    m_added = Shell_NotifyIconW(NIM_MODIFY, &data);
}

void CTaskBarNotificationIcon::DeleteIcon()
{
    NOTIFYICONDATAW data = Data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    m_added = false;
}
