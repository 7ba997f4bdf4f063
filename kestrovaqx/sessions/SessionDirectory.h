#pragma once
// What the service knows of the machine's user sessions when it judges a caller
// from another process: the session a process runs in, the user of a session and
// the session's registered agent. The session map answers once sessions are
// tracked; until then NoSessionDirectory knows none.
#include <sys/types.h>

#include <memory>

#include "platform/base/WinTypes.h"

class ISessionDirectory {
public:
    virtual ~ISessionDirectory() = default;
    // False when the process runs in no user session.
    virtual bool SessionOfProcess(pid_t pid, DWORD* sessionId) const = 0;
    // False for a session that does not exist.
    virtual bool UserOfSession(DWORD sessionId, uid_t* uid) const = 0;
    // The process of the session's registered agent; false when it has none.
    virtual bool AgentOfSession(DWORD sessionId, pid_t* pid) const = 0;
    // Whether the user has a session on the machine.
    virtual bool HasSession(uid_t uid) const = 0;
};

class NoSessionDirectory final : public ISessionDirectory {
public:
    bool SessionOfProcess(pid_t, DWORD*) const override { return false; }
    bool UserOfSession(DWORD, uid_t*) const override { return false; }
    bool AgentOfSession(DWORD, pid_t*) const override { return false; }
    bool HasSession(uid_t) const override { return false; }
};
