#include "kestrovaqx/sessions/SessionEvent.h"

#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/sync/Sync.h"

std::u16string SessionEventName(DWORD sessionId)
{
    const std::u16string number = plat::Utf8ToUtf16(std::to_string(sessionId));
    return u"Session\\" + number + u"\\" + std::u16string(CSessionProxy::kSessionEventPrefix) + number;
}

bool SignalSessionEvent(DWORD sessionId, bool set)
{
    const std::u16string name = SessionEventName(sessionId);
    // Taken up when it exists: the service's own event outlives the service.
    plat::sync::HANDLE event = plat::sync::CreateEvent(false, false, name);
    if (event == nullptr && plat::GetLastError() == ERROR_ALREADY_EXISTS) event = plat::sync::OpenEvent(name);
    if (event == nullptr) return false;
    const bool done = !set || plat::sync::SetEvent(event);
    const DWORD error = plat::GetLastError();
    plat::sync::CloseHandle(event);
    plat::SetLastError(error);
    return done;
}
