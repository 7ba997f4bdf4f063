#pragma once
// CDocstoreStatus: the newest rescued-document store of this process's session,
// as the service's IClientStatus::GetSessionDocStatus reports it.
#include <cstdint>
#include <functional>
#include <string>

#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "platform/base/WinTypes.h"

// Creates the service object asking for IClientStatus; the program's default
// goes through the class table (and so the remoting layer), tests hand a fake.
using ClientStatusFactory = std::function<HRESULT(CComPtr<IClientStatus>& status)>;
ClientStatusFactory ServiceClientStatusFactory();

// The session of this process: the one KESTROVA_SESSION names (as it names the
// desktop), else the process table's (for a program the session's agent
// started, the agent's); 0 when it cannot be read. The service answers only for
// a session of the caller's own user.
DWORD OwnSessionId();

class CDocstoreStatus {
public:
    explicit CDocstoreStatus(ClientStatusFactory factory = ServiceClientStatusFactory(),
                             DWORD sessionId = OwnSessionId());

    // Asks the service. A failure is logged and shown in the error box (string
    // 108, caption 109); the previous values stay. True on success.
    bool UpdateDocstoreInfo();

    bool Found() const { return m_found != 0; }
    // The store's time in UTC (the service sends seconds since 1970).
    FILETIME Time() const { return m_time; }
    std::int64_t UnixSeconds() const;
    const std::u16string& Folder() const { return m_folder; }

private:
    ClientStatusFactory m_factory;
    DWORD m_sessionId;
    std::int32_t m_found = 0;
    FILETIME m_time = 0;
    std::u16string m_folder;
};

// The error box every failed service call of the program shows.
void ShowServiceErrorBox();
