#include "common/SCException.h"

#include <algorithm>

#include "platform/base/Text.h"

CSCException::CSCException(const char16_t* message) noexcept
{
    Assign(message ? std::u16string_view(message) : std::u16string_view());
}

CSCException::CSCException(std::u16string_view message) noexcept { Assign(message); }

void CSCException::Assign(std::u16string_view message) noexcept
{
    std::u16string_view kept = plat::CutToUnits(message, kMaxMessage);
    std::copy(kept.begin(), kept.end(), m_message);
    m_message[kept.size()] = u'\0';
}
