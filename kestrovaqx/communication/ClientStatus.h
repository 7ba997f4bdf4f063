#pragma once
// The client-status record the status window reads from the service, filled
// from the settings in force; the connect message's status list is built from
// the same filling.
#include <cstdint>
#include <type_traits>

#include "platform/base/WinTypes.h"

// Eight int32 in this order, 32 bytes.
struct ClientStatusRecord {
    std::int32_t profileId = -1; // -1 until a profile was received
    std::int32_t profileError = 0;
    std::int32_t profileEnforced = 0;
    std::int32_t monitorId = 0;
    std::int32_t monitorError = 0;
    std::int32_t monitorEnabled = 0;
    std::int32_t traceLogId = 0;
    std::int32_t traceLogError = 0;
};
static_assert(sizeof(ClientStatusRecord) == 32 && std::is_standard_layout_v<ClientStatusRecord>);

// From the configuration manager's current profile, monitoring and trace-log
// settings; sends nothing and needs no connection. E_POINTER for null.
HRESULT FillClientStatus(ClientStatusRecord* record);
