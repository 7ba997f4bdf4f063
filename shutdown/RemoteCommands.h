#pragma once
// QXExit's commands that act on other PCs, or on this one through the remote
// calls: "Initiate" (a shutdown after a time-out, with a message), "Abort" and
// "WAKE" (a wake-on-LAN magic packet).
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"
#include "shutdown/Commands.h"

// Connects "\\host\ADMIN$" with the user and password: the Windows result. Given
// no host or no user, cancels the last connection made (that call's result), or
// gives -1 when there is none.
int ConnectAdminShare(const std::optional<std::string>& host, const std::optional<std::string>& user,
                      const std::optional<std::string>& password);

// 0 when the abort was made, 1 when it was refused, -1 when it could not be asked.
int AbortRemoteShutdown(const RemoteSettings& remote);

// The exit code of a shutdown, restart or power-off: through the remote call when
// one was asked, else ExitWindowsEx on this PC.
int ShutdownOrInitiate(UINT exitFlags, const RemoteSettings& remote, std::ostream& errors);

// The destination of the IP text (address, or "address/mask" for the directed
// broadcast), in network order; nullopt for an unreadable address or a computed
// all-ones broadcast (only a written "255.255.255.255" is taken).
std::optional<std::uint32_t> WakeDestination(std::string_view ip);
// The magic packet; nullopt when the MAC text is not 17 characters with
// hexadecimal digit pairs at 0, 3, 6, 9, 12 and 15. A password beginning with "!"
// adds the 8-byte prefix; its hexadecimal pairs (at most 16) follow the target.
std::optional<std::vector<std::uint8_t>> BuildWakeDatagram(std::string_view mac,
                                                          const std::optional<std::string>& password);
// Sends it once over UDP with SO_BROADCAST (port 0 means 9): true when sent. A
// refused MAC or IP text is said on `errors`.
bool SendWakeOnLan(const WakeSettings& wake, std::ostream& errors);
