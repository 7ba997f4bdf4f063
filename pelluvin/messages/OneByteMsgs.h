#pragma once
// Messages that carry nothing but their type: a body of one byte, written as 1,
// and read by ignoring whatever arrives (no field, no error, any length). The
// request for the wake-on-LAN status has an empty body and cannot be sent.
#include <cstdint>

#include "pelluvin/messages/SMsg.h"

class COneByteMsg : public CSMsg {
public:
    using CSMsg::CSMsg;
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

class CClientHasUnsentLogsMsg final : public COneByteMsg {
public:
    static constexpr std::int32_t kType = 8;
    CClientHasUnsentLogsMsg() noexcept : COneByteMsg(kType) {}
};

class CGetUnsentLogsMsg final : public COneByteMsg {
public:
    static constexpr std::int32_t kType = 9;
    CGetUnsentLogsMsg() noexcept : COneByteMsg(kType) {}
};

class CGetTraceLogsMsg final : public COneByteMsg {
public:
    static constexpr std::int32_t kType = 27;
    CGetTraceLogsMsg() noexcept : COneByteMsg(kType) {}
};

class CClearTraceLogsMsg final : public COneByteMsg {
public:
    static constexpr std::int32_t kType = 28;
    CClearTraceLogsMsg() noexcept : COneByteMsg(kType) {}
};

// What the factory makes for a type number it has no class for, so that the
// frame is consumed without a reading error and reaches its handler as type 30.
class CBadMsg final : public COneByteMsg {
public:
    static constexpr std::int32_t kType = 30;
    CBadMsg() noexcept : COneByteMsg(kType) {}
};

class CPingMsg final : public COneByteMsg {
public:
    static constexpr std::int32_t kType = 43;
    CPingMsg() noexcept : COneByteMsg(kType) {}
};

class CPingAckMsg final : public COneByteMsg {
public:
    static constexpr std::int32_t kType = 44;
    CPingAckMsg() noexcept : COneByteMsg(kType) {}
};

// Received from the server, or made locally by the UDP listener. Its size pass
// leaves the size it is given as it was, so a sender starting from 0 sees an
// empty message and refuses it.
class CRequestWOLStatusMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 47;
    CRequestWOLStatusMsg() noexcept : CSMsg(kType) {}
    void Serialize(std::int32_t& size, std::uint8_t* buffer) override;
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;
    std::int32_t GetSize() const override { return 0; }
};
