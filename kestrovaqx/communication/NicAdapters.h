#pragma once
// The communication object's two lists about the PC's network adapters: full
// records of those with an IP address (sent to the server) and the MAC texts of
// all of them (to recognise this client in wake-on-LAN broadcasts). Not
// thread-safe: the communication object calls it under its lock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "pelluvin/messages/NetworkAdapterRecord.h"
#include "platform/machine/Machine.h"

// "00-1a-2b-3c-4d-5e": the first six address bytes (zero where the adapter has
// fewer).
std::string AdapterMacText(const IP_ADAPTER_INFO& adapter);

// The record of one adapter: DHCP server only with DHCP on, WINS servers only
// with WINS on.
NetworkAdapterRecord FillNetworkAdapterRecord(const IP_ADAPTER_INFO& adapter);

class CNicAdapters {
    QX_CLASS_LOGGER("KestrovaQX.Kestrova4Communication")

public:
    // Reads the adapters anew. An adapter whose address starts with '0' (none, or
    // 0.0.0.0) adds its MAC name but no record.
    void GetNicAdapters();
    std::size_t GetAdapterCount() const noexcept { return m_records.size(); }
    const std::vector<NetworkAdapterRecord>& Records() const noexcept { return m_records; }
    const std::vector<std::u16string>& MacNames() const noexcept { return m_macNames; }

private:
    std::vector<NetworkAdapterRecord> m_records;
    std::vector<std::u16string> m_macNames;
};

// The battery state of the client information: 0 unknown (also when the status
// cannot be read, logged as "GetSystemPowerStatus"), 1 a system battery, 2 none.
std::int32_t MachineHasBatteries();
