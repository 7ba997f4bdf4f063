#pragma once
// The version exchange: the client announces its version, the server answers
// with its own. Each body is one 8-byte version record.
#include <cstdint>

#include "common/PropertyService.h"
#include "pelluvin/messages/SMsg.h"

class CVersionMsg : public CSMsg {
public:
    using CSMsg::CSMsg;
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    const ClientVersion& GetVersion() const noexcept { return m_version; }
    void SetVersion(const ClientVersion& version) noexcept { m_version = version; }

protected:
    void WriteFields(CMsgWriter& writer) const override;
    // "CClientVersionMsg::Deserialize" and the like, where a reading error is logged.
    virtual const char* DeserializeSite() const noexcept = 0;

private:
    ClientVersion m_version;
};

class CClientVersionMsg final : public CVersionMsg {
public:
    static constexpr std::int32_t kType = 36;
    CClientVersionMsg() noexcept : CVersionMsg(kType) {}

protected:
    const char* DeserializeSite() const noexcept override { return "CClientVersionMsg::Deserialize"; }
};

class CServerVersionMsg final : public CVersionMsg {
public:
    static constexpr std::int32_t kType = 37;
    CServerVersionMsg() noexcept : CVersionMsg(kType) {}

protected:
    const char* DeserializeSite() const noexcept override { return "CServerVersionMsg::Deserialize"; }
};
