#include "kestrovaqx/communication/NicAdapters.h"

#include <cstdio>

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerStatus.h"

std::string AdapterMacText(const IP_ADAPTER_INFO& adapter)
{
    std::string text;
    for (std::size_t i = 0; i < 6; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", i < adapter.Address.size() ? adapter.Address[i] : 0);
        if (i > 0) text += '-';
        text += hex;
    }
    return text;
}

NetworkAdapterRecord FillNetworkAdapterRecord(const IP_ADAPTER_INFO& adapter)
{
    NetworkAdapterRecord record;
    record.AdapterName = plat::AnsiToUtf16(adapter.AdapterName);
    record.Description = plat::AnsiToUtf16(adapter.Description);
    record.MacAddress = plat::AnsiToUtf16(AdapterMacText(adapter));
    record.AdapterType = static_cast<std::int32_t>(adapter.Type);
    record.DhcpEnabled = adapter.DhcpEnabled;
    record.IpAddress = plat::AnsiToUtf16(adapter.IpAddress);
    record.IpMask = plat::AnsiToUtf16(adapter.IpMask);
    record.Gateway = plat::AnsiToUtf16(adapter.Gateway);
    if (adapter.DhcpEnabled) record.DhcpServer = plat::AnsiToUtf16(adapter.DhcpServer);
    record.HasWins = adapter.HaveWins;
    if (adapter.HaveWins) {
        record.PrimaryWins = plat::AnsiToUtf16(adapter.PrimaryWinsServer);
        record.SecondaryWins = plat::AnsiToUtf16(adapter.SecondaryWinsServer);
    }
    return record;
}

void CNicAdapters::GetNicAdapters()
{
    m_records.clear();
    m_macNames.clear();
    std::vector<IP_ADAPTER_INFO> adapters;
    ULONG size = kAdapterInfoSize;
    if (plat::GetAdaptersInfo(&adapters, &size) != ERROR_SUCCESS) {
        Log(qxlog::Debug(), u"More than one adapter available; reallocating memory");
    }
    if (plat::GetAdaptersInfo(&adapters, &size) != ERROR_SUCCESS) return;
    Log(qxlog::Debug(), u"Got some adapters");
    for (const auto& adapter : adapters) {
        m_macNames.push_back(plat::AnsiToUtf16(AdapterMacText(adapter)));
        NetworkAdapterRecord record = FillNetworkAdapterRecord(adapter);
        if (!record.IpAddress.empty() && record.IpAddress[0] == u'0') continue;
        m_records.push_back(std::move(record));
    }
}

std::int32_t MachineHasBatteries()
{
    SYSTEM_POWER_STATUS status;
    if (!plat::GetSystemPowerStatus(&status)) {
        LogOSErrorA(QX_HERE, plat::GetLastError(), "GetSystemPowerStatus");
        return 0;
    }
    if (status.BatteryFlag == BATTERY_FLAG_UNKNOWN) return 0;
    if (status.BatteryFlag & BATTERY_FLAG_NO_BATTERY) return 2;
    return 1;
}
