#pragma once
// Display servers and a session bus for tests of windows. Each is one process
// started with posix_spawn and stopped by its pid when the object goes.
//
// XvfbServer runs "Xvfb -displayfd <fd> -screen 0 1024x768x24 -nolisten tcp
// -noreset": the server picks a free display itself and writes its number, so
// tests that CTest runs in parallel never collide on a display (xvfb-run -a
// guesses and retries). It keeps running when its last client leaves, as a
// session's display does: a server that resets then refuses or loses what the
// next client sends.
//
// PrivateSessionBus runs "dbus-daemon --config-file=<test config> --nofork
// --print-address" with a configuration that has no service folders: the stock
// session configuration would start the accessibility bus on the first GTK
// program.
//
// GuiEnvironment holds both and the settings that fix a window's pixels: a
// fontconfig file naming only the DejaVu fonts (sans-serif is DejaVu Sans),
// GTK_THEME=Adwaita, GDK_SCALE=1, no window manager, no accessibility bridge,
// settings kept in memory and an empty configuration folder.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb could not be started (Why() says why).
    bool Running() const { return m_pid > 0 && !m_display.empty(); }
    // ":<number>".
    const std::string& Display() const { return m_display; }
    const std::string& Why() const { return m_why; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_why;
};

class PrivateSessionBus {
public:
    // The configuration and the bus's socket go in the folder. The bus lets in
    // its own user and the other user given.
    explicit PrivateSessionBus(const std::string& folder, std::optional<uid_t> alsoUser = std::nullopt);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool Running() const { return m_pid > 0 && !m_address.empty(); }
    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& Address() const { return m_address; }
    const std::string& Why() const { return m_why; }

private:
    pid_t m_pid = -1;
    std::string m_address;
    std::string m_why;
};

class GuiEnvironment {
public:
    // sessionUser: the user whose programs the test runs on this display (a test
    // run as root, a session of another user): the folder is theirs and the bus
    // lets them in.
    explicit GuiEnvironment(std::optional<uid_t> sessionUser = std::nullopt);
    ~GuiEnvironment();
    GuiEnvironment(const GuiEnvironment&) = delete;
    GuiEnvironment& operator=(const GuiEnvironment&) = delete;

    // Empty when the display and the bus run; else why not (a test skips).
    std::string Problem() const;
    // This process's environment with the display, the bus and the fixed settings.
    std::vector<std::string> Environment(const std::vector<std::string>& more = {}) const;
    const std::string& Folder() const { return m_folder; }
    // The display, ":<number>".
    const std::string& Display() const { return m_xvfb.Display(); }

private:
    std::string m_folder;
    XvfbServer m_xvfb;
    PrivateSessionBus m_bus;
};

} // namespace testsupport
