#include "pelluvin/messages/TextMsgBase.h"

#include <span>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "pelluvin/messages/WireLimits.h"

namespace {

// Units of the payload before its first NUL (all of them when there is none).
std::size_t UnitsBeforeNul(std::span<const std::uint8_t> payload) noexcept
{
    std::size_t units = 0;
    while (2 * units + 1 < payload.size() && (payload[2 * units] | payload[2 * units + 1]) != 0) ++units;
    return units;
}

} // namespace

void CTextMsgBase::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CCompressedMsg::Deserialize(length, body);
    if (GetRefusedSize() != 0) return;
    const auto payload = GetUncompressed();
    if (payload.empty() || 2 * (UnitsBeforeNul(payload) + 1) != payload.size()) {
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
    // Sized once: a text grown unit by unit costs far more than reading it.
    const auto payload = GetUncompressed();
    std::u16string text(UnitsBeforeNul(payload), u'\0');
    CByteReader units(payload);
    for (char16_t& unit : text) unit = units.ReadUInt16();
    return text;
}
