#pragma once
// The notification area of a desktop session (see platform/gui/NotifyIcon.h):
// the icon is a StatusNotifierItem published with libayatana-appindicator3 (its
// tip as the item's title, its menu through dbusmenu; the first menu entry is
// also the item's secondary activation, a middle click), and the balloons are
// notifications shown with libnotify (the "default" action stands for a click on
// the balloon). What the user does is posted to the owner window.
//
// An item is added only when the session bus has a StatusNotifierWatcher: with
// none, NIM_ADD fails (ERROR_NOT_SUPPORTED) and nothing is shown. A balloon that
// no notification server takes fails (ERROR_NOT_SUPPORTED) and leaves the item
// as it is; why is in the platform log (platform/base/PlatformLog.h), as a
// warning. The server is asked for each balloon, so one that starts later
// shows the next.
// Needs GTK started (platform/gui/gtk/GtkShell.h) on the calling thread.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/gui/NotifyIcon.h"

namespace plat::gui {

class GtkNotificationArea : public INotificationArea {
public:
    // id: the item's Id on the bus (the program's name).
    explicit GtkNotificationArea(std::string id);
    ~GtkNotificationArea() override;
    GtkNotificationArea(const GtkNotificationArea&) = delete;
    GtkNotificationArea& operator=(const GtkNotificationArea&) = delete;

    bool Notify(DWORD message, const NOTIFYICONDATAW& data) override;

    struct Item;

private:
    bool ShowBalloon(const Item& item, const NOTIFYICONDATAW& data);

    std::string m_id;
    std::map<std::pair<HWND, UINT>, std::unique_ptr<Item>> m_items;
};

// Whether the session bus has a StatusNotifierWatcher (a panel that hosts items).
bool HasNotificationAreaHost();

} // namespace plat::gui
