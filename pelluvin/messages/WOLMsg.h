#pragma once
// The wake-on-LAN coordination message, between server and client and, as a UDP
// broadcast, between clients. Every field is always written; the sub-type says
// which of them mean anything, the others travel empty or 0.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pelluvin/messages/SMsg.h"

class CWOLMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 41;

    // Sub-types.
    static constexpr std::int32_t WOL_SETPROXY = 1;
    static constexpr std::int32_t WOL_SETPROXYACK = 2;
    static constexpr std::int32_t WOL_STARTCLUSTERING = 3;
    static constexpr std::int32_t WOL_STARTCLUSTERINGACK = 4;
    static constexpr std::int32_t WOL_CLUSTERINGBROADCAST = 5;
    static constexpr std::int32_t WOL_CLUSTERINGBROADCASTREPLY = 6;
    static constexpr std::int32_t WOL_WAKECLIENTS = 7;
    static constexpr std::int32_t WOL_UNSETPROXY = 9;
    static constexpr std::int32_t WOL_STARTUDPLISTENING = 10;
    static constexpr std::int32_t WOL_STOPUDPLISTENING = 11;
    static constexpr std::int32_t WOL_CLUSTERINGINPROGRESS = 12;
    static constexpr std::int32_t WOL_CLUSTERINGINPROGRESSACK = 13;

    CWOLMsg() noexcept : CSMsg(kType) {}
    // Reads whatever body is given, without a guard; the counts are signed (0 or
    // below reads no item).
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::u16string GetText() const { return Text; }

    std::int32_t SubType = 0;
    std::u16string Text;
    // IP address text, then MAC address text.
    std::vector<std::pair<std::u16string, std::u16string>> Addresses;
    // MAC address texts.
    std::vector<std::u16string> Names;
    std::int32_t WaitSeconds = 0;
    bool Flag = false;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};
