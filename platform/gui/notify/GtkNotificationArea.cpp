#include "platform/gui/notify/GtkNotificationArea.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <filesystem>

#include "platform/base/PlatformLog.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/window/Messages.h"

namespace plat::gui {

namespace {

using plat::window::LPARAM;
using plat::window::WPARAM;

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

// Posts a notice to the owner window; the item and its balloons carry one each.
struct Target {
    HWND window = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    void Post() const { plat::window::PostMessageW(window, message, wParam, lParam); }
};

void OnMenuItem(GtkMenuItem*, gpointer data) { static_cast<Target*>(data)->Post(); }
void DeleteTarget(gpointer data, GClosure*) { delete static_cast<Target*>(data); }

void OnBalloonAction(NotifyNotification*, char*, gpointer data) { static_cast<Target*>(data)->Post(); }
void FreeTarget(gpointer data) { delete static_cast<Target*>(data); }
void OnBalloonClosed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

std::string Utf8(const std::u16string& text) { return plat::Utf16ToUtf8(text); }

} // namespace

struct GtkNotificationArea::Item {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    HWND window = 0;
    UINT callback = 0;

    ~Item()
    {
        if (indicator) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        if (menu) g_object_unref(menu);
    }

    void SetIcon(const std::string& file)
    {
        if (file.empty()) return;
        const std::filesystem::path path(file);
        app_indicator_set_icon_theme_path(indicator, path.parent_path().c_str());
        app_indicator_set_icon_full(indicator, path.stem().c_str(), "");
    }

    void SetMenu(const std::vector<NotifyMenuItem>& items)
    {
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        GtkWidget* first = nullptr;
        for (const NotifyMenuItem& item : items) {
            GtkWidget* entry = gtk_menu_item_new_with_mnemonic(Utf8(item.text).c_str());
            g_signal_connect_data(entry, "activate", G_CALLBACK(OnMenuItem),
                                  new Target{window, plat::window::WM_COMMAND, item.command, 0}, DeleteTarget,
                                  GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            if (!first) first = entry;
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        if (first) app_indicator_set_secondary_activate_target(indicator, first);
        if (this->menu) g_object_unref(this->menu);
        this->menu = menu;
    }
};

bool HasNotificationAreaHost()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        if (error) g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

GtkNotificationArea::GtkNotificationArea(std::string id) : m_id(std::move(id)) {}

GtkNotificationArea::~GtkNotificationArea()
{
    m_items.clear();
    if (notify_is_initted()) notify_uninit();
}

bool GtkNotificationArea::Notify(DWORD message, const NOTIFYICONDATAW& data)
{
    const auto key = std::make_pair(data.hWnd, data.uID);
    auto found = m_items.find(key);
    if (message == NIM_DELETE) {
        if (found == m_items.end()) {
            SetLastError(ERROR_NOT_FOUND);
            return false;
        }
        m_items.erase(found);
        return true;
    }
    Item* item = nullptr;
    if (message == NIM_ADD) {
        if (found != m_items.end()) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        if (!HasNotificationAreaHost()) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        auto added = std::make_unique<Item>();
        added->window = data.hWnd;
        added->callback = data.uCallbackMessage;
        added->indicator =
            app_indicator_new(m_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        item = added.get();
        m_items.emplace(key, std::move(added));
    } else {
        if (found == m_items.end()) {
            SetLastError(ERROR_NOT_FOUND);
            return false;
        }
        item = found->second.get();
    }
    if (data.uFlags & NIF_MESSAGE) item->callback = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) item->SetIcon(data.icon);
    if (data.uFlags & NIF_TIP) app_indicator_set_title(item->indicator, Utf8(data.szTip).c_str());
    if (data.uFlags & NIF_MENU) item->SetMenu(data.menu);
    if (message == NIM_ADD) app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);
    if (data.uFlags & NIF_INFO) return ShowBalloon(*item, data);
    return true;
}

bool GtkNotificationArea::ShowBalloon(const Item& item, const NOTIFYICONDATAW& data)
{
    if (!notify_is_initted() && !notify_init(m_id.c_str())) {
        PlatformLog(PlatformLogLevel::Warning, "The balloon could not be shown: libnotify could not be set up.");
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    NotifyNotification* balloon =
        notify_notification_new(Utf8(data.szInfoTitle).c_str(), Utf8(data.szInfo).c_str(), "dialog-information");
    notify_notification_set_timeout(balloon, static_cast<gint>(data.uTimeout));
    notify_notification_add_action(
        balloon, "default", "Show", OnBalloonAction,
        new Target{item.window, item.callback, 0, static_cast<LPARAM>(NIN_BALLOONUSERCLICK)}, FreeTarget);
    g_signal_connect(balloon, "closed", G_CALLBACK(OnBalloonClosed), nullptr);
    GError* error = nullptr;
    if (notify_notification_show(balloon, &error)) return true;
    // Each balloon asks the bus anew: a server that starts later takes the next one.
    PlatformLog(PlatformLogLevel::Warning, std::string("The balloon could not be shown: no notification server took it (") +
                                               (error != nullptr ? error->message : "no reason given") + ").");
    if (error) g_error_free(error);
    g_object_unref(balloon);
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

} // namespace plat::gui
