#include "shutdown/RemoteCommands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ostream>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/machine/Machine.h"
#include "platform/power/PowerActions.h"
#include "platform/power/RemoteShutdown.h"
#include "shutdown/ServiceProtocol.h"

namespace {

constexpr UINT kShutdownKinds = EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF;
constexpr std::uint16_t kDefaultWakePort = 9;
constexpr std::size_t kMaxWakePasswordBytes = 16;

// The connection ConnectAdminShare made last, for its cancel.
std::optional<std::u16string> g_lastConnection;

std::optional<std::u16string> Wide(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return plat::Utf8ToUtf16(*text);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A pair of the password: a character that is no hexadecimal digit counts as 0.
std::uint8_t LenientByte(char high, char low)
{
    const int h = HexDigit(high), l = HexDigit(low);
    return static_cast<std::uint8_t>(((h < 0 ? 0 : h) << 4) | (l < 0 ? 0 : l));
}

// Windows' inet_addr: INADDR_NONE for text it cannot read.
std::uint32_t InetAddr(const std::string& text)
{
    in_addr address{};
    if (text.empty() || ::inet_aton(text.c_str(), &address) == 0) return INADDR_NONE;
    return address.s_addr;
}

} // namespace

int ConnectAdminShare(const std::optional<std::string>& host, const std::optional<std::string>& user,
                      const std::optional<std::string>& password)
{
    if (!host || !user) {
        if (!g_lastConnection) return -1;
        const DWORD rc = plat::WNetCancelConnection2(*g_lastConnection, false);
        g_lastConnection.reset();
        return static_cast<int>(rc);
    }
    std::u16string remote = (!host->empty() && (*host)[0] == '\\') ? u"" : u"\\\\";
    remote += plat::Utf8ToUtf16(*host) + u"\\ADMIN$";
    const std::u16string wideUser = plat::Utf8ToUtf16(*user);
    const std::optional<std::u16string> widePassword = Wide(password);
    const DWORD rc = plat::WNetAddConnection2(remote, widePassword ? &*widePassword : nullptr, &wideUser);
    if (rc == ERROR_SUCCESS) g_lastConnection = remote;
    return static_cast<int>(rc);
}

int AbortRemoteShutdown(const RemoteSettings& remote)
{
    if (EnablePrivilegeForShutdown() != 0) return -1;
    const bool connect = remote.host && remote.user;
    if (connect && ConnectAdminShare(remote.host, remote.user, remote.password) != 0) return -1;
    const int result = plat::AbortSystemShutdown(Wide(remote.host)) ? 0 : 1;
    if (connect) ConnectAdminShare(std::nullopt, std::nullopt, std::nullopt);
    return result;
}

int ShutdownOrInitiate(UINT exitFlags, const RemoteSettings& remote, std::ostream& errors)
{
    if ((exitFlags & kShutdownKinds) != 0) {
        if (const int privilege = EnablePrivilegeForShutdown(); privilege != 0) return privilege;
    }
    if (remote.shutdown) {
        const bool connect = remote.host && remote.user;
        if (connect) {
            if (const int rc = ConnectAdminShare(remote.host, remote.user, remote.password); rc != 0) return rc;
        }
        const std::optional<std::u16string> host = Wide(remote.host);
        const std::optional<std::u16string> message = Wide(remote.message);
        const BOOL reboot = (exitFlags & EWX_REBOOT) != 0 ? TRUE_ : FALSE_;
        const auto initiate = [&](BOOL force) {
            return remote.reason != 0
                       ? plat::InitiateSystemShutdownEx(host, message, remote.timeout, force, reboot, remote.reason)
                       : plat::InitiateSystemShutdown(host, message, remote.timeout, force, reboot);
        };
        BOOL done = initiate((exitFlags & EWX_FORCE) != 0 ? TRUE_ : FALSE_);
        if (!done && plat::GetLastError() == ERROR_MACHINE_LOCKED && (exitFlags & EWX_FORCEIFHUNG) != 0)
            done = initiate(TRUE_);
        if (!done) {
            const DWORD error = plat::GetLastError();
            errors << "QXExit: the shutdown request was refused: " << plat::Utf16ToUtf8(plat::SystemMessageText(error))
                   << " (" << error << ")\n";
        }
        if (connect) ConnectAdminShare(std::nullopt, std::nullopt, std::nullopt);
        return done ? 0 : 1;
    }
    if (plat::ExitWindowsEx(exitFlags, 0)) return 0;
    // The simulated shutdown is the journal's line: without it nothing happened,
    // and the caller is told why.
    const DWORD error = plat::GetLastError();
    errors << "QXExit: the shutdown could not be recorded in the power journal " << plat::PowerJournalPath() << ": "
           << plat::Utf16ToUtf8(plat::SystemMessageText(error)) << " (" << error << ")\n";
    return 1;
}

std::optional<std::uint32_t> WakeDestination(std::string_view ip)
{
    const auto slash = ip.find('/');
    const std::string address(ip.substr(0, slash));
    std::uint32_t destination = InetAddr(address);
    if (slash != std::string_view::npos) destination |= ~InetAddr(std::string(ip.substr(slash + 1)));
    if (destination == INADDR_NONE && address != "255.255.255.255") return std::nullopt;
    return destination;
}

std::optional<std::vector<std::uint8_t>> BuildWakeDatagram(std::string_view mac,
                                                          const std::optional<std::string>& password)
{
    if (mac.size() != 17) return std::nullopt;
    std::uint8_t target[6];
    for (int i = 0; i < 6; ++i) {
        const int high = HexDigit(mac[static_cast<std::size_t>(i * 3)]);
        const int low = HexDigit(mac[static_cast<std::size_t>(i * 3 + 1)]);
        // A misread digit would wake some other machine.
        if (high < 0 || low < 0) return std::nullopt;
        target[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    std::vector<std::uint8_t> datagram;
    std::string_view secret = password ? std::string_view(*password) : std::string_view();
    if (!secret.empty() && secret[0] == '!') {
        datagram.insert(datagram.end(), target, target + 6);
        datagram.push_back(0x00);
        datagram.push_back(0x74);
        secret.remove_prefix(1);
    }
    datagram.insert(datagram.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) datagram.insert(datagram.end(), target, target + 6);
    for (std::size_t i = 0; i + 1 < secret.size() && i / 2 < kMaxWakePasswordBytes; i += 2)
        datagram.push_back(LenientByte(secret[i], secret[i + 1]));
    return datagram;
}

bool SendWakeOnLan(const WakeSettings& wake, std::ostream& errors)
{
    const std::optional<std::uint32_t> destination = WakeDestination(wake.ip);
    if (!destination) {
        errors << "QXExit: WAKE: not an IP address or broadcast address: " << wake.ip << "\n";
        return false;
    }
    const auto datagram = BuildWakeDatagram(wake.mac, wake.password);
    if (!datagram) {
        errors << "QXExit: WAKE: not a MAC address (xx:xx:xx:xx:xx:xx): " << wake.mac << "\n";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    bool sent = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
    if (sent) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(wake.port == 0 ? kDefaultWakePort : wake.port);
        to.sin_addr.s_addr = *destination;
        sent = ::sendto(fd, datagram->data(), datagram->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram->size());
    }
    ::close(fd);
    return sent;
}
