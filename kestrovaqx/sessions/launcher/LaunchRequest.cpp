#include "kestrovaqx/sessions/launcher/LaunchRequest.h"

#include <algorithm>

namespace kqx::launch {

namespace {

constexpr const char* kNames[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS="};

std::optional<std::uint64_t> Number(const std::string& text, std::uint64_t max)
{
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

// Printable, no blank: what an X display, a socket name, a folder or a bus
// address of logind's records is.
bool Plain(const std::string& value)
{
    return !value.empty() && value.size() <= 512 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

} // namespace

std::vector<std::string> ToArguments(const LaunchRequest& request)
{
    std::vector<std::string> args{std::to_string(request.sessionId), std::to_string(request.uid)};
    const std::string* values[] = {&request.display, &request.waylandDisplay, &request.runtimeDir, &request.bus};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!values[i]->empty()) args.push_back(kNames[i] + *values[i]);
    }
    return args;
}

std::optional<LaunchRequest> FromArguments(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args.size() > 6) return std::nullopt;
    LaunchRequest request;
    const auto session = Number(args[0], 0xFFFFFFFFu);
    const auto uid = Number(args[1], 0xFFFFFFFEu);
    if (!session || !uid) return std::nullopt;
    request.sessionId = static_cast<DWORD>(*session);
    request.uid = static_cast<uid_t>(*uid);
    std::string* values[] = {&request.display, &request.waylandDisplay, &request.runtimeDir, &request.bus};
    for (std::size_t a = 2; a < args.size(); ++a) {
        bool taken = false;
        for (std::size_t i = 0; i < 4 && !taken; ++i) {
            const std::string name = kNames[i];
            if (args[a].compare(0, name.size(), name) != 0) continue;
            const std::string value = args[a].substr(name.size());
            if (!values[i]->empty() || !Plain(value)) return std::nullopt;
            *values[i] = value;
            taken = true;
        }
        if (!taken) return std::nullopt;
    }
    return request;
}

} // namespace kqx::launch
