#pragma once
// The server's power orders (shutdown, suspend, standby), its power profile in
// the current and the older form, and the flag that switches the profile on.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrovaqx/config/ProfileTaskSettings.h"
#include "kestrovaqx/config/QuorlanPowerScheme.h"
#include "pelluvin/messages/SMsg.h"

class CMsgReader;

// The fixed text of an order: 512 UTF-16 units on the wire whatever its length.
inline constexpr std::size_t kOrderNoticeUnits = 512;

struct ShutdownOrder {
    static constexpr std::size_t kSize = 1036;
    std::u16string Notice; // at most 511 units
    std::int32_t Force = 0;
    std::int32_t CountdownMinutes = 0;
    std::int32_t Reboot = 0;

    static ShutdownOrder Read(CMsgReader& reader);
    void Write(CMsgWriter& writer) const;
    friend bool operator==(const ShutdownOrder&, const ShutdownOrder&) = default;
};

struct SuspendOrder {
    static constexpr std::size_t kSize = 1028;
    std::u16string Notice; // at most 511 units
    std::int32_t CountdownMinutes = 0;

    static SuspendOrder Read(CMsgReader& reader);
    void Write(CMsgWriter& writer) const;
    friend bool operator==(const SuspendOrder&, const SuspendOrder&) = default;
};

class CShutdownMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 3;
    CShutdownMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    ShutdownOrder Order;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

// The suspend and standby orders share their body.
class CSuspendOrderMsg : public CSMsg {
public:
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    SuspendOrder Order;

protected:
    CSuspendOrderMsg(std::int32_t type, const char* deserializeSite) noexcept
        : CSMsg(type), m_deserializeSite(deserializeSite)
    {
    }
    void WriteFields(CMsgWriter& writer) const override;

private:
    const char* m_deserializeSite;
};

class CSuspendMsg final : public CSuspendOrderMsg {
public:
    static constexpr std::int32_t kType = 4;
    CSuspendMsg() noexcept : CSuspendOrderMsg(kType, "CSuspendMsg::Deserialize") {}
};

// The client takes no action on a standby order.
class CStandbyMsg final : public CSuspendOrderMsg {
public:
    static constexpr std::int32_t kType = 45;
    CStandbyMsg() noexcept : CSuspendOrderMsg(kType, "CStandbyMsg::Deserialize") {}
};

// The older profile form, read and kept as it came.
class CSetProfileMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 2;
    static constexpr std::size_t kRecordSize = 4352;
    CSetProfileMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    std::int32_t Value = 0;
    std::array<std::uint8_t, kRecordSize> Record{};

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CEnableProfileMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 18;
    CEnableProfileMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    bool Enable = false;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

// One power scheme as the profile message carries it: the id, the name and the
// eight timeouts, kept as their bytes until the profile converts them.
using ProfileSchemeBytes = std::array<std::uint8_t, ServerSchemeRecord::kShortSize>;

class CSetProfile2Msg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 14;
    CSetProfile2Msg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string Text; // not used by the client
    std::int32_t ProfileId = 0;
    bool Enforce = false;
    std::u16string Description;
    bool ShowIcon = false;
    bool AllowCustomScheme = false;
    bool RequirePasswordOnWake = false;
    std::vector<ProfileTaskSettings> Tasks;
    std::vector<ProfileSchemeBytes> Schemes;

    // The schemes widened to the full record, every value the message does not
    // carry set to leave the PC's setting unchanged.
    std::vector<ServerSchemeRecord> GetServerSchemes() const;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};
