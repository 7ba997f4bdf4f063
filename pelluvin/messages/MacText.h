#pragma once
// The MAC address texts that wake-on-LAN messages carry: six two-digit
// hexadecimal groups joined by '-' or ':' ("00-1a-2b-3c-4d-5e", 17 characters).
// The texts come from the server and, in clustering broadcasts, from anyone on
// the LAN.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t kMacTextLength = 17;
using MacBytes = std::array<std::uint8_t, 6>;

// True, with the six bytes, for a text of exactly that form (either case of the
// digits, either separator at each place); false for any other text, leaving
// `mac` as it was.
bool ReadMacText(std::u16string_view text, MacBytes& mac) noexcept;
