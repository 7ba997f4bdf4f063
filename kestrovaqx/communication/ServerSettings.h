#pragma once
// The service key's server values, each read afresh (an administrator's change
// counts from the next attempt). Nothing here logs: the connection thread says
// what is missing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrovaqx/communication/ServerList.h"
#include "platform/registry/Registry.h"

// "ServerList" when it can be read as REG_MULTI_SZ of at most 5202 bytes: its
// usable entries (possibly none); nullopt otherwise.
std::optional<std::vector<ServerEntry>> ReadServerList(HKEY serviceKey);
// "ServerName" (at most 260 characters); empty when it cannot be read.
std::u16string ReadServerName(HKEY serviceKey);
// "ServerPort"; 0 when it cannot be read or is not a usable port.
std::int32_t ReadServerPort(HKEY serviceKey);
// "MaxReconnectInterval" in seconds; 625 when it cannot be read.
std::uint32_t ReadMaxReconnectInterval(HKEY serviceKey);
