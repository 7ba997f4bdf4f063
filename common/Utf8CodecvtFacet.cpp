#include "common/Utf8CodecvtFacet.h"

#include <cstdint>

#include "platform/base/Text.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Bytes of the sequence a lead byte announces.
std::size_t SequenceLength(unsigned char lead) noexcept
{
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

struct Decoded {
    std::size_t bytes = 0; // consumed; 0 when the sequence is cut short by the end of input
    std::size_t units = 0;
    char16_t unit[2] = {0, 0};
};

// Decodes the sequence at s (avail > 0 bytes). A malformed sequence gives one
// U+FFFD for its broken prefix only, so a valid character after it is kept.
Decoded DecodeNext(const unsigned char* s, std::size_t avail) noexcept
{
    Decoded d;
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        d.bytes = d.units = 1;
        d.unit[0] = lead;
        return d;
    }
    d.units = 1;
    d.unit[0] = kReplacement;
    if (lead < 0xC0 || lead >= 0xF8) {
        d.bytes = 1;
        return d;
    }
    const std::size_t n = SequenceLength(lead);
    std::size_t valid = 1;
    while (valid < n && valid < avail && IsContinuation(s[valid])) ++valid;
    if (valid < n) {
        d.bytes = valid == avail ? 0 : valid;
        return d;
    }
    std::uint32_t cp = lead & (0xFFu >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (s[i] & 0x3Fu);
    d.bytes = n;
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return d;
    if (cp >= 0x10000) {
        cp -= 0x10000;
        d.units = 2;
        d.unit[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
        d.unit[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        d.unit[0] = static_cast<char16_t>(cp);
    }
    return d;
}

// Encodes one code point (U+FFFD for a lone surrogate); returns the bytes written.
std::size_t EncodeCodePoint(std::uint32_t cp, char out[4]) noexcept
{
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace

utf8_codecvt_facet::result utf8_codecvt_facet::do_out(state_type&, const intern_type* from,
                                                      const intern_type* fromEnd, const intern_type*& fromNext,
                                                      extern_type* to, extern_type* toEnd,
                                                      extern_type*& toNext) const
{
    while (from < fromEnd) {
        std::uint32_t cp = *from;
        std::size_t units = 1;
        if (plat::IsHighSurrogate(*from)) {
            // Wait for the second half; a high surrogate without one is replaced.
            if (from + 1 == fromEnd) break;
            if (plat::IsLowSurrogate(from[1])) {
                cp = 0x10000u + ((static_cast<std::uint32_t>(*from) - 0xD800u) << 10) + (from[1] - 0xDC00u);
                units = 2;
            }
        }
        char bytes[4];
        const std::size_t n = EncodeCodePoint(cp, bytes);
        if (static_cast<std::size_t>(toEnd - to) < n) break;
        for (std::size_t i = 0; i < n; ++i) *to++ = bytes[i];
        from += units;
    }
    fromNext = from;
    toNext = to;
    return from == fromEnd ? ok : partial;
}

utf8_codecvt_facet::result utf8_codecvt_facet::do_in(state_type&, const extern_type* from, const extern_type* fromEnd,
                                                     const extern_type*& fromNext, intern_type* to,
                                                     intern_type* toEnd, intern_type*& toNext) const
{
    while (from < fromEnd && to < toEnd) {
        const Decoded d = DecodeNext(reinterpret_cast<const unsigned char*>(from), static_cast<std::size_t>(fromEnd - from));
        if (d.bytes == 0) break; // the rest comes with the next buffer
        if (static_cast<std::size_t>(toEnd - to) < d.units) break;
        for (std::size_t i = 0; i < d.units; ++i) *to++ = d.unit[i];
        from += d.bytes;
    }
    fromNext = from;
    toNext = to;
    return from == fromEnd ? ok : partial;
}

utf8_codecvt_facet::result utf8_codecvt_facet::do_unshift(state_type&, extern_type* to, extern_type*,
                                                          extern_type*& toNext) const
{
    toNext = to;
    return noconv;
}

int utf8_codecvt_facet::do_length(state_type&, const extern_type* from, const extern_type* fromEnd,
                                  std::size_t max) const
{
    const extern_type* start = from;
    std::size_t units = 0;
    while (from < fromEnd) {
        const Decoded d = DecodeNext(reinterpret_cast<const unsigned char*>(from), static_cast<std::size_t>(fromEnd - from));
        if (d.bytes == 0 || units + d.units > max) break;
        units += d.units;
        from += d.bytes;
    }
    return static_cast<int>(from - start);
}

std::locale MakeUTF8Locale() { return std::locale(std::locale(), new utf8_codecvt_facet); }
