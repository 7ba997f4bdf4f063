#pragma once
// The desktop of a test's private session bus as a panel and a notification
// server make it: a fake StatusNotifierWatcher and a fake notification server,
// served by a loop on a thread of their own, and what a panel asks of an item
// (its properties, its menu, a click).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/HangGuard.h"

namespace tbnitest {

using namespace std::chrono_literals;

// A call to the program's item waits for its main loop, which a sanitizer's
// build on a loaded machine may keep busy for a while: the guard against a hang.
inline constexpr int kCallTimeoutMs = static_cast<int>(plat::testing::kHangGuard.count());

inline constexpr char kFakeBusXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// The panel's watcher and the notification server, served by a loop on a
// thread of their own; what they were told is kept for the test. Without
// `notificationServer` the bus has no notification server until
// StartNotificationServer.
class FakeDesktopServices {
public:
    explicit FakeDesktopServices(const std::string& address, bool notificationServer = true)
    {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        m_bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_bus) {
            m_info = g_dbus_node_info_new_for_xml(kFakeBusXml, nullptr);
            static const GDBusInterfaceVTable vtable{&FakeDesktopServices::Call, &FakeDesktopServices::Property,
                                                     nullptr, {}};
            g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", m_info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_connection_register_object(m_bus, "/org/freedesktop/Notifications", m_info->interfaces[1], &vtable,
                                              this, nullptr, nullptr);
            m_ready = Own("org.kde.StatusNotifierWatcher") && (!notificationServer || StartNotificationServer());
        } else if (error) {
            g_error_free(error);
        }
        g_main_context_pop_thread_default(m_context);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }
    ~FakeDesktopServices()
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
        if (m_bus) g_object_unref(m_bus);
        if (m_info) g_dbus_node_info_unref(m_info);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    bool Ready() const { return m_ready; }
    // The notification server takes its name on the bus; false when it cannot.
    bool StartNotificationServer() { return Own("org.freedesktop.Notifications"); }
    GDBusConnection* Bus() const { return m_bus; }

    // The item's bus name and path once it registered; empty after the bound.
    std::pair<std::string, std::string> AwaitItem(std::chrono::milliseconds bound = plat::testing::kHangGuard)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, bound, [&] { return !m_itemName.empty(); });
        return {m_itemName, m_itemPath};
    }
    struct Balloon {
        std::string sender, summary, body;
        std::vector<std::string> actions;
        int timeout = 0;
    };
    // The n-th balloon (from 1) once it was shown; none after the bound.
    std::optional<Balloon> AwaitBalloon(std::size_t n = 1, std::chrono::milliseconds bound = plat::testing::kHangGuard)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, bound, [&] { return m_balloons.size() >= n; });
        if (m_balloons.size() < n) return std::nullopt;
        return m_balloons[n - 1];
    }
    std::size_t BalloonCount()
    {
        std::lock_guard lock(m_mutex);
        return m_balloons.size();
    }

private:
    bool Own(const char* name)
    {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
            nullptr, nullptr);
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1;
    }

    static void Call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeDesktopServices*>(data);
        const std::string name = method;
        if (name == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self->m_mutex);
            // An item names its path (ayatana) or its bus name.
            self->m_itemName = sender;
            self->m_itemPath = service[0] == '/' ? service : "/StatusNotifierItem";
            self->m_changed.notify_all();
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        } else if (name == "Notify") {
            Balloon balloon;
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) balloon.actions.emplace_back(action);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            balloon.sender = sender;
            balloon.summary = summary;
            balloon.body = body;
            balloon.timeout = timeout;
            {
                std::lock_guard lock(self->m_mutex);
                self->m_balloons.push_back(balloon);
                self->m_changed.notify_all();
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
    static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer)
    {
        const std::string property = name;
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    bool m_ready = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_itemName, m_itemPath;
    std::vector<Balloon> m_balloons;
};

// A property of the item, as a string ("" when it cannot be read).
inline std::string ItemProperty(GDBusConnection* bus, const std::string& name, const std::string& path, const char* property)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// The menu's top entries: (id, label).
inline std::vector<std::pair<int, std::string>> MenuEntries(GDBusConnection* bus, const std::string& name,
                                                     const std::string& path)
{
    std::vector<std::pair<int, std::string>> entries;
    const gchar* none[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                  g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* properties = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        if (!g_variant_lookup(properties, "label", "&s", &label)) label = "";
        entries.emplace_back(id, label);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

inline bool CallItem(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
              const char* method, GVariant* parameters)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

} // namespace tbnitest
