#pragma once
// An opaque block of bytes, not compressed: int32 length N, then N bytes.
#include <cstdint>
#include <vector>

#include "pelluvin/messages/SMsg.h"

class CBinaryMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 40;
    CBinaryMsg() noexcept : CSMsg(kType) {}

    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    // Two-pass copy of the bytes without their length: copies them when there
    // are some, `data` is given and `capacity` holds them; always stores N in
    // `capacity`.
    void GetData(std::int32_t& capacity, std::uint8_t* data) const;

protected:
    void WriteFields(CMsgWriter& writer) const override;

private:
    std::vector<std::uint8_t> m_data;
};
