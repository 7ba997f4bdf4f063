#include "pelluvin/messages/TextMsgBase.h"

#include <vector>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "pelluvin/messages/WireLimits.h"

void CTextMsgBase::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CCompressedMsg::Deserialize(length, body);
    const auto payload = GetUncompressed();
    if (payload.empty() || 2 * (GetText().size() + 1) != payload.size()) {
        Clear();
        ThrowSanityFailure(MSG_AT("CTextMsgBase::Deserialize"), u"The uncompressed string is not of the expected length.");
    }
}

void CTextMsgBase::SetText(std::u16string_view text)
{
    CByteWriter payload(2 * (text.size() + 1));
    for (char16_t unit : text) payload.WriteUInt16(unit);
    SetUncompressed(payload.Data());
}

std::u16string CTextMsgBase::GetText() const
{
    CByteReader payload(GetUncompressed());
    std::u16string text;
    while (payload.Remaining() >= 2) {
        const char16_t unit = payload.ReadUInt16();
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}
