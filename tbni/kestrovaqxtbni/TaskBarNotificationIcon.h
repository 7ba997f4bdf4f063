#pragma once
// CTaskBarNotificationIcon: the program's icon in the notification area (icon
// id 0 of its owner window). Every shell call's result is kept in the "added"
// flag, and the icon is changed only while it is set, so an icon the area
// refused is never touched again; but a balloon's: a balloon can fail (no
// notification server) while the icon stays on its panel.
#include <string>
#include <vector>

#include "platform/gui/NotifyIcon.h"

class CTaskBarNotificationIcon {
public:
    CTaskBarNotificationIcon(plat::gui::HWND owner, UINT callbackMessage);
    virtual ~CTaskBarNotificationIcon();
    CTaskBarNotificationIcon(const CTaskBarNotificationIcon&) = delete;
    CTaskBarNotificationIcon& operator=(const CTaskBarNotificationIcon&) = delete;

    // The icon file (it stands for the icon handle).
    void SetIcon(const std::string& icon);
    void SetTooltip(const std::u16string& text);
    void SetMenu(std::vector<plat::gui::NotifyMenuItem> menu);
    bool AddIcon();
    // A balloon (15000 ms, the information icon), while the icon is added;
    // false with the area's error when it was not shown.
    bool ShowBalloon(const std::u16string& text, const std::u16string& title);
    // The host opens the menu itself; this only hands it over again when the
    // icon is added (a host without the menu would show none).
    void ShowContextMenu();
    void DeleteIcon();

    bool Added() const { return m_added; }

    static constexpr UINT kBalloonTimeoutMs = 15000;

private:
    plat::gui::NOTIFYICONDATAW Data(UINT flags) const;

    plat::gui::HWND m_owner;
    UINT m_callbackMessage;
    std::string m_icon;
    std::u16string m_tip;
    std::vector<plat::gui::NotifyMenuItem> m_menu;
    bool m_added = false;
};
