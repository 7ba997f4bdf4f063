#pragma once
// The server's settings messages: monitoring (current and older form), trace
// logging, the monitoring switch, the policy list, the client's configuration
// values, its logger levels and its UDP port.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "pelluvin/messages/SMsg.h"

// The monitoring settings message; the older form carries the record without
// its hourly-detail flag.
class CMonitorSettingsMsgBase : public CSMsg {
public:
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string Text; // not used by the client
    std::int32_t SettingsId = 0;
    bool Enabled = false;
    MonitorSettingsRecord Record;

protected:
    CMonitorSettingsMsgBase(std::int32_t type, std::size_t recordSize, const char* deserializeSite) noexcept
        : CSMsg(type), m_recordSize(recordSize), m_deserializeSite(deserializeSite)
    {
    }
    void WriteFields(CMsgWriter& writer) const override;

private:
    std::size_t m_recordSize;
    const char* m_deserializeSite;
};

class CSetMonitorSettingsMsg final : public CMonitorSettingsMsgBase {
public:
    static constexpr std::int32_t kType = 15;
    CSetMonitorSettingsMsg() noexcept
        : CMonitorSettingsMsgBase(kType, MonitorSettingsRecord::kShortSize, "CSetMonitorSettingsMsg::Deserialize")
    {
    }
};

class CSetMonitorSettings2Msg final : public CMonitorSettingsMsgBase {
public:
    static constexpr std::int32_t kType = 32;
    CSetMonitorSettings2Msg() noexcept
        : CMonitorSettingsMsgBase(kType, MonitorSettingsRecord::kSize, "CSetMonitorSettings2Msg::Deserialize")
    {
    }
};

class CSetTraceLogSettingsMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 16;
    CSetTraceLogSettingsMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string Text; // not used by the client
    std::int32_t SettingsId = 0;
    TraceLogSettingsRecord Record;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CEnableMonitorMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 17;
    CEnableMonitorMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    bool Enable = false;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

// One group of settings with a payload the entry's kind gives meaning to (an
// application-protection blob for kind 4).
struct PolicyEntry {
    std::int32_t Kind = 0;
    std::int32_t SettingsId = 0;
    std::int32_t Enabled = 0;
    std::vector<std::uint8_t> Payload;
    friend bool operator==(const PolicyEntry&, const PolicyEntry&) = default;
};

class CSetPolicyMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 33;
    CSetPolicyMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string Text; // not used by the client
    std::vector<PolicyEntry> Entries;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

// Configuration values by name, written in ascending order of the narrow keys.
class CConfigureClientMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 39;
    CConfigureClientMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    std::map<std::u16string, std::u16string> Values;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CClientLoggingMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 48;
    CClientLoggingMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    // Pairs of a level name and the logger it applies to, in wire order.
    std::vector<std::pair<std::u16string, std::u16string>> Levels;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CUDPPortMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 46;
    CUDPPortMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    std::int32_t Port = 0;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};
