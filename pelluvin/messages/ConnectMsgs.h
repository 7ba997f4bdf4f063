#pragma once
// The client's connect message, its status reports and the older connect and
// status forms that the client still reads but never builds.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/PropertyService.h"
#include "pelluvin/messages/PlatformDescription.h"
#include "pelluvin/messages/SMsg.h"

class CMsgReader;

// The status of one group of settings, 16 bytes on the wire.
struct ClientStatusEntry {
    static constexpr std::size_t kSize = 16;
    enum : std::int32_t { PowerProfile = 0, Monitoring = 2, TraceLogging = 3, AppProtection = 4 };
    std::int32_t Kind = PowerProfile;
    std::int32_t SettingsId = 0;
    std::int32_t Enabled = 0;
    std::int32_t Error = 0;

    static ClientStatusEntry Read(CMsgReader& reader);
    void Write(CMsgWriter& writer) const;
    friend bool operator==(const ClientStatusEntry&, const ClientStatusEntry&) = default;
};

class CClientConnect4Msg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 34;
    // Longest client or server id the reader accepts, in UTF-16 units.
    static constexpr std::size_t kMaxIdUnits = 200;

    CClientConnect4Msg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string ClientId;
    std::u16string ServerId;
    PlatformDescription Platform;
    std::vector<ClientStatusEntry> Statuses;
    // The client holds monitoring data the server has not received.
    bool HasData = false;
    ClientVersion Version;
    std::u16string PreferredGroup;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

// One group's status, with the error before the enabled byte.
class CClientStatus2Msg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 22;
    CClientStatus2Msg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::int32_t Kind = ClientStatusEntry::PowerProfile;
    std::int32_t SettingsId = 0;
    std::int32_t Error = 0;
    bool Enabled = false;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CClientStatus3Msg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 35;
    CClientStatus3Msg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::vector<ClientStatusEntry> Statuses;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

// The oldest connect form. Its records mean nothing to the client and are kept
// as they came.
class CClientConnectMsg : public CSMsg {
public:
    static constexpr std::int32_t kType = 5;
    CClientConnectMsg() noexcept : CClientConnectMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string Text;
    std::uint8_t Flag = 0;
    std::array<std::int32_t, 3> Values{};
    std::array<std::u16string, 3> Texts;
    std::array<std::uint8_t, 20> Record20{};
    std::array<std::uint8_t, 24> Record24{};
    std::uint8_t LastFlag = 0;

protected:
    static constexpr std::size_t kEmptySize = 74;
    explicit CClientConnectMsg(std::int32_t type) noexcept : CSMsg(type) {}
    void ReadFields(CMsgReader& reader);
    void WriteFields(CMsgWriter& writer) const override;
};

class CClientConnect2Msg final : public CClientConnectMsg {
public:
    static constexpr std::int32_t kType = 11;
    CClientConnect2Msg() noexcept : CClientConnectMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::array<std::uint8_t, 8> Record8{};
    std::u16string ExtraText;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CClientConnect3Msg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 20;
    CClientConnect3Msg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string ClientId;
    std::u16string ServerId;
    PlatformDescription Platform;
    std::array<std::uint8_t, 40> StatusRecord{};
    bool HasData = false;
    ClientVersion Version;
    std::u16string Text;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CClientStatusMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 6;
    CClientStatusMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::uint8_t Flag = 0;
    std::array<std::int32_t, 3> Values{};

protected:
    void WriteFields(CMsgWriter& writer) const override;
};
