#pragma once
// The client's report of its network adapters, its directory names, the local
// address of its server connection and whether it runs on a battery. Earlier
// senders wrote shorter bodies, so the reader takes everything after the adapter
// list as optional and keeps the adapters that fit.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelluvin/messages/NetworkAdapterRecord.h"
#include "pelluvin/messages/SMsg.h"

class CClientInfoMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 42;

    // Battery presence.
    static constexpr std::int32_t kBatteryUnknown = 0;
    static constexpr std::int32_t kBatteryPresent = 1;
    static constexpr std::int32_t kNoBattery = 2;

    CClientInfoMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    void SetRecords(std::span<const NetworkAdapterRecord> records) { m_records.assign(records.begin(), records.end()); }
    // The computer's name as the directory service knows it, and its short domain name.
    void SetComputerName(std::u16string name) { m_computerName = std::move(name); }
    void SetDomainName(std::u16string name) { m_domainName = std::move(name); }
    // The local IP address of the connection to the server.
    void SetLocalAddress(std::u16string address) { m_localAddress = std::move(address); }
    void SetBatteryState(std::int32_t state) noexcept { m_batteryState = state; }

    const std::vector<NetworkAdapterRecord>& GetRecords() const noexcept { return m_records; }
    const std::u16string& GetComputerName() const noexcept { return m_computerName; }
    const std::u16string& GetDomainName() const noexcept { return m_domainName; }
    const std::u16string& GetLocalAddress() const noexcept { return m_localAddress; }
    // Sent empty; kept as received.
    const std::u16string& GetReserved() const noexcept { return m_reserved; }
    std::int32_t GetBatteryState() const noexcept { return m_batteryState; }

protected:
    void WriteFields(CMsgWriter& writer) const override;

private:
    std::vector<NetworkAdapterRecord> m_records;
    std::u16string m_computerName;
    std::u16string m_domainName;
    std::u16string m_localAddress;
    std::u16string m_reserved;
    std::int32_t m_batteryState = kBatteryUnknown;
};
