#pragma once
// Inside the manager stand-in: how a control reaches the dispatcher that hosts a
// service. Each hosted service listens on a local sequenced-packet socket
// "service.<NAME>" in the owner-only runtime folder; a request is one packet, the
// answer another. Not for use outside platform/scm.
#include <string>
#include <string_view>
#include <vector>

#include "platform/scm/Scm.h"

namespace plat::scmdetail {

enum class RequestKind : DWORD { Control = 1, Query = 2 };

struct ControlRequest {
    RequestKind kind = RequestKind::Control;
    DWORD control = 0;
    DWORD eventType = 0;
    bool fromSystem = false;  // the system's notices skip the caller's access rights
    std::vector<BYTE> data;   // PBT_POWERSETTINGCHANGE: the setting's GUID, length and bytes
};

struct ControlReply {
    DWORD result = ERROR_SUCCESS;
    SERVICE_STATUS status;
    // Not on the wire: the process that answered, as the kernel names the socket's
    // listener (SO_PEERCRED), or this process for an answer given locally.
    DWORD hostProcessId = 0;
};

inline constexpr std::size_t kMaxRequestData = 1024;
inline constexpr std::size_t kMaxPacket = 64 + kMaxRequestData;

// The runtime folder, checked to be ours alone.
DWORD RuntimeFolder(std::string& folder);
// The socket path of the service (by its upper-cased name).
DWORD ChannelPath(std::u16string_view name, std::string& path);
// Every socket that may belong to a hosted service.
std::vector<std::string> ChannelPaths();

std::vector<BYTE> EncodeRequest(const ControlRequest& request);
bool DecodeRequest(const BYTE* bytes, std::size_t size, ControlRequest& request);
std::vector<BYTE> EncodeReply(const ControlReply& reply);
bool DecodeReply(const BYTE* bytes, std::size_t size, ControlReply& reply);

// The setting-change data as it travels: GUID fields, data length, data.
std::vector<BYTE> EncodePowerSetting(const GUID& setting, std::span<const BYTE> data);
bool DecodePowerSetting(const std::vector<BYTE>& bytes, GUID& setting, std::vector<BYTE>& data);

// ERROR_SUCCESS with the answer; ERROR_SERVICE_NOT_ACTIVE when nothing listens;
// ERROR_SERVICE_REQUEST_TIMEOUT when the answer does not come in time.
DWORD SendToPath(const std::string& path, const ControlRequest& request, ControlReply& reply);
DWORD SendToService(std::u16string_view name, const ControlRequest& request, ControlReply& reply);

// Defined with the database: the next injected failure of the kind, or 0.
DWORD TakeInjectedFailure(scmtest::ScmOp op);
// Defined with the database: ERROR_SUCCESS and the start type of an installed
// service, ERROR_SERVICE_DOES_NOT_EXIST, or the registry's code.
DWORD ReadInstalledStartType(std::u16string_view name, DWORD& startType);
// Records the state in the database when the service is still installed.
void RecordSimulatedState(std::u16string_view name, DWORD state);

// Defined by the dispatcher: answers for the service this process hosts when the
// caller is the dispatcher thread itself (which cannot serve its own socket), or
// for a status query; false when this process does not host the service.
bool TryAnswerLocally(std::u16string_view name, const ControlRequest& request, ControlReply& reply);

} // namespace plat::scmdetail
