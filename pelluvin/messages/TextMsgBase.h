#pragma once
// A compressed message whose payload is one UTF-16 text (most often XML) ending
// in its only NUL unit: U = 2 x (text length + 1).
#include <cstdint>
#include <string>
#include <string_view>

#include "pelluvin/messages/CompressedMsg.h"

class CTextMsgBase : public CCompressedMsg {
public:
    using CCompressedMsg::CCompressedMsg;

    // Also raises when the payload is missing or its first NUL is not its last unit.
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    void SetText(std::u16string_view text);
    // Up to the first NUL; empty without a payload.
    std::u16string GetText() const;
};
