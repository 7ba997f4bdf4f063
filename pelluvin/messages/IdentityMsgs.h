#pragma once
// Small messages that steer a connection: the server's refusal, its notice of a
// type it did not know, the identity changes it orders and the client's report
// of a user logon. Each reads its fields in order under the guard (a body shorter
// than the message's empty form is read as nothing and then left over).
#include <array>
#include <cstdint>
#include <string>

#include "common/PropertyService.h"
#include "pelluvin/messages/SMsg.h"

class CRejectConnectMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 7;
    CRejectConnectMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    // Minutes to wait before the next connection attempt.
    std::int32_t GetReconnectMinutes() const noexcept { return m_minutes; }

protected:
    void WriteFields(CMsgWriter& writer) const override;

private:
    std::int32_t m_minutes = 0;
};

class CUnknownMsgTypeMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 12;
    CUnknownMsgTypeMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    // The type number the server did not know, and the server's version.
    std::int32_t GetUnknownType() const noexcept { return m_unknownType; }
    const ClientVersion& GetServerVersion() const noexcept { return m_serverVersion; }

protected:
    void WriteFields(CMsgWriter& writer) const override;

private:
    std::int32_t m_unknownType = 0;
    ClientVersion m_serverVersion;
};

// A body of one wide string.
class COneStringMsg : public CSMsg {
public:
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

protected:
    COneStringMsg(std::int32_t type, const char* deserializeSite) noexcept
        : CSMsg(type), m_deserializeSite(deserializeSite)
    {
    }
    void WriteFields(CMsgWriter& writer) const override;

    std::u16string m_text;

private:
    const char* m_deserializeSite;
};

class CChangeClientIdMsg final : public COneStringMsg {
public:
    static constexpr std::int32_t kType = 38;
    CChangeClientIdMsg() noexcept : COneStringMsg(kType, "CChangeClientIdMsg::Deserialize") {}
    // The client id to use from now on.
    const std::u16string& GetClientId() const noexcept { return m_text; }
};

class CChangeServerMsg final : public COneStringMsg {
public:
    static constexpr std::int32_t kType = 26;
    CChangeServerMsg() noexcept : COneStringMsg(kType, "CChangeServerMsg::Deserialize") {}
    // The server id to belong to.
    const std::u16string& GetServerId() const noexcept { return m_text; }
};

class CClientUserLoginMsg final : public COneStringMsg {
public:
    static constexpr std::int32_t kType = 21;
    CClientUserLoginMsg() noexcept : COneStringMsg(kType, "CClientUserLoginMsg::Deserialize") {}
    // The user who logged on.
    const std::u16string& GetUserName() const noexcept { return m_text; }
    void SetUserName(std::u16string name) { m_text = std::move(name); }
};

// The server's group information: four texts the configuration stores as they are.
class CSetGroupInfoMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 19;
    CSetGroupInfoMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    const std::array<std::u16string, 4>& GetGroupInfo() const noexcept { return m_info; }

protected:
    void WriteFields(CMsgWriter& writer) const override;

private:
    std::array<std::u16string, 4> m_info;
};
