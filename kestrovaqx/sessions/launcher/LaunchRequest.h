#pragma once
// What the service asks of KestrovaLaunch, the program that becomes a session's
// agent: its command line, written by the service and read by the launcher.
//
//     KestrovaLaunch <session id> <uid> [DISPLAY=..] [WAYLAND_DISPLAY=..]
//                    [XDG_RUNTIME_DIR=..] [DBUS_SESSION_BUS_ADDRESS=..]
//
// Descriptor 3 is the result pipe: nothing arrives on it when the agent was
// started (it closes at the exec), else the Win32 code of the failure, 4 bytes
// little-endian.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

namespace kqx::launch {

inline constexpr int kResultFd = 3;
inline constexpr const char* kFixedPath = "/usr/local/bin:/usr/bin:/bin";

struct LaunchRequest {
    DWORD sessionId = 0;
    uid_t uid = 0;
    std::string display, waylandDisplay, runtimeDir, bus;
};

std::vector<std::string> ToArguments(const LaunchRequest& request);
// nullopt for anything that is not exactly such a command line.
std::optional<LaunchRequest> FromArguments(const std::vector<std::string>& args);

} // namespace kqx::launch
