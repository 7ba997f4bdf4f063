#pragma once
// Windows scalar types, kept with their Windows widths so that records, codes and
// wire values read as they do on Windows.
#include <cstdint>

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using LCID = std::uint32_t;
// 100-ns ticks since 1601-01-01 UTC, as a plain 64-bit value.
using FILETIME = std::uint64_t;

inline constexpr BOOL TRUE_ = 1;
inline constexpr BOOL FALSE_ = 0;

constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }

constexpr HRESULT MAKE_HRESULT_ERROR(std::uint32_t facility, std::uint32_t code) noexcept
{
    return static_cast<HRESULT>(0x80000000u | (facility << 16) | (code & 0xFFFFu));
}
inline constexpr std::uint32_t FACILITY_WIN32 = 7;
inline constexpr std::uint32_t FACILITY_ITF = 4;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) noexcept
{
    return static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err)
                                          : static_cast<HRESULT>((err & 0xFFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
constexpr std::uint32_t HRESULT_FACILITY(HRESULT hr) noexcept
{
    return (static_cast<std::uint32_t>(hr) >> 16) & 0x1FFFu;
}
constexpr std::uint32_t HRESULT_CODE(HRESULT hr) noexcept { return static_cast<std::uint32_t>(hr) & 0xFFFFu; }
