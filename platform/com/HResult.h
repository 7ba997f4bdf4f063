#pragma once
// HRESULT helpers. The codes themselves are listed in platform/base/WinError.h.
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

inline constexpr HRESULT NOERROR = S_OK;

inline constexpr std::uint32_t SEVERITY_SUCCESS = 0;
inline constexpr std::uint32_t SEVERITY_ERROR = 1;
inline constexpr std::uint32_t FACILITY_NULL = 0;
inline constexpr std::uint32_t FACILITY_RPC = 1;
inline constexpr std::uint32_t FACILITY_DISPATCH = 2;

constexpr HRESULT MAKE_HRESULT(std::uint32_t severity, std::uint32_t facility, std::uint32_t code) noexcept
{
    return static_cast<HRESULT>((severity << 31) | ((facility & 0x1FFFu) << 16) | (code & 0xFFFFu));
}
constexpr std::uint32_t HRESULT_SEVERITY(HRESULT hr) noexcept { return static_cast<std::uint32_t>(hr) >> 31; }

namespace plat {

// True for a failing HRESULT of the Win32 facility (0x8007xxxx).
constexpr bool IsWin32HResult(HRESULT hr) noexcept
{
    return FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32;
}

// The HRESULT for the thread's last Win32 error, E_FAIL when that is 0.
HRESULT HResultFromLastError() noexcept;

} // namespace plat
