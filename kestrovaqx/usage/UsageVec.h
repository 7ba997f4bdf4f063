#pragma once
// One day of use: 96 quarter-hour slots, each the number of distinct minutes of
// that quarter hour in which user activity was counted; and the text forms of the
// history ("usage.txt") and of the day in progress ("partial.txt").
//
// A record is "{", the 96 values in decimal separated by blanks, and "}"; readers
// accept any whitespace around the values and between records. Anything else (a
// missing brace, a value that is not an unsigned 16-bit decimal number, a record
// cut short) is a format error: a sanity failure (CQuorlanException) is raised.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

inline constexpr int kUsageSlots = 96;
inline constexpr int kMinutesPerSlot = 15;

struct UsageVec {
    std::array<std::uint16_t, kUsageSlots> slots{};

    std::uint16_t& operator[](std::size_t i) { return slots[i]; }
    std::uint16_t operator[](std::size_t i) const { return slots[i]; }
    bool operator==(const UsageVec&) const = default;
};

// The record's text, nothing before or after it.
std::ostream& operator<<(std::ostream& out, const UsageVec& vec);
std::string ToText(const UsageVec& vec);

// Reads records one after the other from a text.
class CUsageTextReader {
public:
    explicit CUsageTextReader(std::string_view text) noexcept : m_text(text) {}

    // False, with the record unchanged, when only whitespace is left; raises on a
    // format error (the record may then be partly overwritten).
    bool Read(UsageVec& vec);
    // A number of the header of "partial.txt" (an optional "-" only when allowed);
    // raises when there is none or it does not fit.
    std::int64_t ReadNumber(std::int64_t min, std::int64_t max);
    // Whether only whitespace is left.
    bool AtEnd();
    // Where the reader stands (1 for the first line) and, after a format error,
    // what was wrong; for the log.
    std::size_t Line() const noexcept;
    std::u16string_view Fault() const noexcept { return m_fault; }

private:
    void SkipBlanks() noexcept;
    [[noreturn]] void Fail(const char16_t* reason);

    std::string_view m_text;
    std::size_t m_pos = 0;
    const char16_t* m_fault = u"";
};

// The day in progress as "partial.txt" holds it.
struct PartialUsage {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    // Hour times 60 plus minute; -1 when none was counted.
    std::int32_t lastMinute = -1;
    UsageVec usage;
};

// Three lines, each ended with a Windows line end: "year month day", the last
// counted minute, the record.
std::string ToText(const PartialUsage& partial);
// Raises on a format error: a missing or out-of-range number (a month outside 1 to
// 12, a day outside 1 to 31, a minute outside -1 to 1439), a bad record, or
// anything but whitespace after the record.
PartialUsage ParsePartialUsage(std::string_view text);
