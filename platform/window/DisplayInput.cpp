#include "platform/window/DisplayInput.h"

#include <dlfcn.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/base/Clock.h"
#include "platform/base/PlatformLog.h"

namespace plat::window {

namespace {

// The calls of libxcb and of its screen-saver binding this needs, looked up once.
struct XcbCalls {
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_connection_has_error) hasError = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_get_setup) setup = nullptr;
    decltype(&xcb_setup_roots_iterator) roots = nullptr;
    decltype(&xcb_screen_next) nextScreen = nullptr;
    decltype(&xcb_get_extension_data) extension = nullptr;
    decltype(&xcb_screensaver_query_info) queryInfo = nullptr;
    decltype(&xcb_screensaver_query_info_reply) queryInfoReply = nullptr;
    xcb_extension_t* screenSaver = nullptr;
};

// Loaded for good: the library stays while the process may call it.
bool LoadXcb(XcbCalls* x, std::string* why)
{
    void* library = ::dlopen("libxcb-screensaver.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        *why = error != nullptr ? error : "libxcb-screensaver.so.0 cannot be loaded";
        return false;
    }
    auto find = [library](auto* call, const char* name) {
        *call = reinterpret_cast<std::remove_pointer_t<decltype(call)>>(::dlsym(library, name));
        return *call != nullptr;
    };
    if (find(&x->connect, "xcb_connect") && find(&x->hasError, "xcb_connection_has_error") &&
        find(&x->disconnect, "xcb_disconnect") && find(&x->setup, "xcb_get_setup") &&
        find(&x->roots, "xcb_setup_roots_iterator") && find(&x->nextScreen, "xcb_screen_next") &&
        find(&x->extension, "xcb_get_extension_data") && find(&x->queryInfo, "xcb_screensaver_query_info") &&
        find(&x->queryInfoReply, "xcb_screensaver_query_info_reply") &&
        find(&x->screenSaver, "xcb_screensaver_id"))
        return true;
    *why = "the X libraries lack a call this needs";
    return false;
}

std::uint64_t NowMs() { return Clock().SinceBoot() / kTicksPerMillisecond; }

// A display name from the environment, fit for a log line.
std::string Printable(std::string text)
{
    if (text.size() > 64) text.resize(64);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// The server's answer came between two readings of this clock: the input was
// at most this much later than the earlier reading puts it (the server and this
// process count whole milliseconds each).
constexpr std::uint64_t kRoundingMs = 2;

class DisplayInput {
public:
    bool LastInput(std::uint64_t* tickMs)
    {
        std::lock_guard lock(m_mutex);
        if (!m_opened) Open();
        if (m_connection == nullptr) return false;
        const std::uint64_t before = NowMs();
        xcb_generic_error_t* error = nullptr;
        xcb_screensaver_query_info_reply_t* reply =
            m_x.queryInfoReply(m_connection, m_x.queryInfo(m_connection, m_root), &error);
        const std::uint64_t after = NowMs();
        std::free(error);
        if (reply == nullptr) {
            if (m_x.hasError(m_connection) != 0) {
                PlatformLog(PlatformLogLevel::Warning,
                            "The connection to display " + m_name +
                                " was lost: the last input is the simulated desktop's alone from now on.");
                Close();
            }
            return false;
        }
        const std::uint64_t idle = reply->ms_since_user_input;
        std::free(reply);
        m_last = detail::NextDisplayInputTick(m_known ? &m_last : nullptr, before, after, idle);
        m_known = true;
        *tickMs = m_last;
        return true;
    }

    void Reset()
    {
        std::lock_guard lock(m_mutex);
        Close();
        m_opened = false;
        m_known = false;
        m_last = 0;
    }

private:
    void Open()
    {
        m_opened = true;
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') {
            PlatformLog(PlatformLogLevel::Info, "No display: the last input is the simulated desktop's alone.");
            return;
        }
        m_name = Printable(name);
        std::string why;
        if (!m_loaded && !LoadXcb(&m_x, &why)) {
            PlatformLog(PlatformLogLevel::Warning, "The input of display " + m_name + " is not read (" +
                                                       Printable(why) +
                                                       "): the last input is the simulated desktop's alone.");
            return;
        }
        m_loaded = true;
        int screen = 0;
        xcb_connection_t* connection = m_x.connect(name, &screen);
        if (m_x.hasError(connection) != 0) {
            m_x.disconnect(connection);
            PlatformLog(PlatformLogLevel::Warning, "Display " + m_name +
                                                       " cannot be reached: the last input is the simulated "
                                                       "desktop's alone.");
            return;
        }
        const xcb_query_extension_reply_t* extension = m_x.extension(connection, m_x.screenSaver);
        xcb_screen_iterator_t roots = m_x.roots(m_x.setup(connection));
        for (int i = 0; i < screen && roots.rem > 0; ++i) m_x.nextScreen(&roots);
        if (extension == nullptr || extension->present == 0 || roots.rem <= 0) {
            m_x.disconnect(connection);
            PlatformLog(PlatformLogLevel::Info, "Display " + m_name +
                                                    " has no screen-saver extension to tell its idle time: the last "
                                                    "input is the simulated desktop's alone.");
            return;
        }
        m_root = roots.data->root;
        m_connection = connection;
    }

    void Close()
    {
        if (m_connection != nullptr) m_x.disconnect(m_connection);
        m_connection = nullptr;
    }

    std::mutex m_mutex;
    XcbCalls m_x;
    bool m_loaded = false;
    bool m_opened = false;
    std::string m_name;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    bool m_known = false;
    std::uint64_t m_last = 0;
};

DisplayInput& TheDisplayInput()
{
    static DisplayInput display;
    return display;
}

} // namespace

namespace detail {

std::uint64_t NextDisplayInputTick(const std::uint64_t* last, std::uint64_t before, std::uint64_t after,
                                   std::uint64_t idle)
{
    // The server measured the idle time between the two readings, so the input
    // came no earlier than `before - idle` and no later than `after - idle`.
    // Only an input past the latest time already given moves the tick: a slow
    // answer never does, nor a quick one after it.
    const std::uint64_t earliest = before > idle ? before - idle : 0;
    if (last != nullptr && earliest <= *last + kRoundingMs) return *last;
    return after > idle ? after - idle : 0;
}

bool DisplayLastInputTick(std::uint64_t* tickMs) { return TheDisplayInput().LastInput(tickMs); }

} // namespace detail

namespace testhooks {

void ResetDisplayInput() { TheDisplayInput().Reset(); }

} // namespace testhooks

} // namespace plat::window
