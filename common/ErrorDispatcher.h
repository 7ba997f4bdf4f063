#pragma once
// The error reporting of every method of the COM libraries: a failing HRESULT gets
// COM error information for the method's interface before it is returned.
#include "platform/com/ErrorInfo.h"

namespace qxcom {
// See CErrorDispatcher::DispatchError.
HRESULT DispatchErrorFor(REFIID iid, HRESULT hr, const char16_t* description, DWORD helpContext) noexcept;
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
        return qxcom::DispatchErrorFor(Iid, hr, description, helpContext);
    }
};
