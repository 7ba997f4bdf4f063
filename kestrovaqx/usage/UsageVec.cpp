#include "kestrovaqx/usage/UsageVec.h"

#include <limits>
#include <sstream>

#include "common/ErrorReporting.h"

namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

std::ostream& operator<<(std::ostream& out, const UsageVec& vec)
{
    out << '{';
    for (int i = 0; i < kUsageSlots; ++i) {
        if (i != 0) out << ' ';
        out << vec.slots[static_cast<std::size_t>(i)];
    }
    return out << '}';
}

std::string ToText(const UsageVec& vec)
{
    std::ostringstream out;
    out << vec;
    return out.str();
}

void CUsageTextReader::SkipBlanks() noexcept
{
    while (m_pos < m_text.size() && IsBlank(m_text[m_pos])) ++m_pos;
}

void CUsageTextReader::Fail(const char16_t* reason)
{
    m_fault = reason;
    ThrowSanityFailure(QX_HERE, reason);
}

std::size_t CUsageTextReader::Line() const noexcept
{
    std::size_t line = 1;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i)
        if (m_text[i] == '\n') ++line;
    return line;
}

bool CUsageTextReader::AtEnd()
{
    SkipBlanks();
    return m_pos >= m_text.size();
}

std::int64_t CUsageTextReader::ReadNumber(std::int64_t min, std::int64_t max)
{
    SkipBlanks();
    bool negative = false;
    if (min < 0 && m_pos < m_text.size() && m_text[m_pos] == '-') {
        negative = true;
        ++m_pos;
    }
    const std::size_t start = m_pos;
    std::int64_t value = 0;
    while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
        // Past the widest bound any further digit is out of range anyway.
        if (value <= std::numeric_limits<std::int32_t>::max()) value = value * 10 + (m_text[m_pos] - '0');
        ++m_pos;
    }
    if (m_pos == start) Fail(u"Bad input format; a number was expected.");
    if (negative) value = -value;
    if (value < min || value > max) Fail(u"Bad input format; a number is out of range.");
    return value;
}

bool CUsageTextReader::Read(UsageVec& vec)
{
    if (AtEnd()) return false;
    if (m_text[m_pos] != '{') Fail(u"Bad input format; no opening {.");
    ++m_pos;
    for (auto& slot : vec.slots) slot = static_cast<std::uint16_t>(ReadNumber(0, 0xFFFF));
    SkipBlanks();
    if (m_pos >= m_text.size() || m_text[m_pos] != '}') Fail(u"Bad input format; no terminating }.");
    ++m_pos;
    return true;
}

std::string ToText(const PartialUsage& partial)
{
    std::ostringstream out;
    out << partial.year << ' ' << partial.month << ' ' << partial.day << "\r\n"
        << partial.lastMinute << "\r\n"
        << partial.usage << "\r\n";
    return out.str();
}

PartialUsage ParsePartialUsage(std::string_view text)
{
    CUsageTextReader reader(text);
    PartialUsage partial;
    partial.year = static_cast<std::uint16_t>(reader.ReadNumber(0, 0xFFFF));
    partial.month = static_cast<std::uint16_t>(reader.ReadNumber(1, 12));
    partial.day = static_cast<std::uint16_t>(reader.ReadNumber(1, 31));
    partial.lastMinute = static_cast<std::int32_t>(reader.ReadNumber(-1, 24 * 60 - 1));
    if (!reader.Read(partial.usage)) ThrowSanityFailure(QX_HERE, u"Bad input format; no opening {.");
    if (!reader.AtEnd()) ThrowSanityFailure(QX_HERE, u"Bad input format; text after the day's record.");
    return partial;
}
