#include "pelluvin/messages/MacText.h"

namespace {

int HexDigit(char16_t c) noexcept
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

} // namespace

bool ReadMacText(std::u16string_view text, MacBytes& mac) noexcept
{
    if (text.size() != kMacTextLength) return false;
    MacBytes read{};
    for (std::size_t group = 0; group < read.size(); ++group) {
        const std::size_t at = group * 3;
        const int high = HexDigit(text[at]);
        const int low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0) return false;
        if (group + 1 < read.size() && text[at + 2] != u'-' && text[at + 2] != u':') return false;
        read[group] = static_cast<std::uint8_t>(high * 16 + low);
    }
    mac = read;
    return true;
}
