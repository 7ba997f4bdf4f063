#pragma once
// The error reporting of every method of the COM libraries: a failing HRESULT gets
// COM error information for the method's interface before it is returned.
#include "platform/com/ErrorInfo.h"

namespace qxcom {
// See CErrorDispatcher::DispatchError.
HRESULT DispatchErrorFor(REFIID iid, HRESULT hr, const char16_t* source, const char16_t* description,
                         DWORD helpContext, const char16_t* helpFile) noexcept;
// A Win32 error code as an HRESULT: 0 and below pass unchanged, others are the low
// 16 bits combined with 0x80070000.
constexpr HRESULT HResultFromWin32Code(std::int32_t code) noexcept
{
    return code <= 0 ? static_cast<HRESULT>(code)
                     : static_cast<HRESULT>((static_cast<std::uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}
} // namespace qxcom

template <GUID Iid>
class CErrorDispatcher {
public:
    // For a failing HRESULT: sets the thread's error information with the
    // interface's IID, the help context, and the description (the caller's text; for a
    // Win32-facility HRESULT without one, the system's message for its low 16 bits),
    // and returns that same HRESULT, even when the error information cannot be made.
    // A success is returned unchanged and the error information left alone.
    static HRESULT DispatchError(HRESULT hr, const char16_t* description = nullptr, DWORD helpContext = 0) noexcept
    {
        return qxcom::DispatchErrorFor(Iid, hr, nullptr, description, helpContext, nullptr);
    }
    // As above, naming the source of the failure (the function that failed) and a
    // help file; null or empty texts are left out.
    static HRESULT DispatchError(HRESULT hr, const char16_t* source, const char16_t* description, DWORD helpContext,
                                 const char16_t* helpFile) noexcept
    {
        return qxcom::DispatchErrorFor(Iid, hr, source, description, helpContext, helpFile);
    }
    // A Win32 error code reported as its HRESULT (HResultFromWin32Code) with the
    // system's text as description; 0 returns S_OK and sets nothing.
    static HRESULT DispatchWin32Error(DWORD code, const char16_t* source = nullptr, DWORD helpContext = 0,
                                      const char16_t* helpFile = nullptr) noexcept
    {
        return DispatchError(qxcom::HResultFromWin32Code(static_cast<std::int32_t>(code)), source, nullptr,
                             helpContext, helpFile);
    }
};
