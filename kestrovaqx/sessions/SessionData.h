#pragma once
// One Windows session as the session map keeps it, with the agent
// (KestrovaSession) that runs in it. Copied by value: a copy holds its own
// reference to the agent.
//
// Two times decide how the agent is supervised: the last launch attempt spaces
// the launches, and "missing since" (when the record last lost its agent, or was
// made without one) says how long the session has been without one, so the
// spacing of the launches never hides an agent that stays missing.
#include <cstdint>
#include <string>

#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "platform/session/Session.h"

class CSessionData {
public:
    static constexpr std::int32_t kUnknownState = static_cast<std::int32_t>(0x80000000u);

    explicit CSessionData(std::int64_t now = 0) { Reset(now); }

    // Created (and missing since) now, everything else "none"; the stale flag stays.
    void Reset(std::int64_t now);

    // State WTSActive or WTSDisconnected.
    bool HasUser() const;
    std::int32_t GetState() const { return m_state; }
    // WTSConnected (the logon screen) drops the agent and both names.
    void SetState(std::int32_t state, std::int64_t now);

    IKestrovaQXSession* GetAgent() const { return m_agent.Get(); }
    std::int32_t GetAgentProcessId() const { return m_agentPid; }
    // Takes the new reference before it lets the old one go; a record that loses
    // its agent is missing one from now.
    void SetAgent(IKestrovaQXSession* agent, std::int32_t processId, std::int64_t now);

    std::int64_t GetCreated() const { return m_created; }
    std::int64_t GetLastLaunchAttempt() const { return m_lastLaunch; }
    void SetLastLaunchAttempt(std::int64_t time) { m_lastLaunch = time; }
    std::int64_t SecondsWithoutAgent(std::int64_t now) const { return now - m_missingSince; }

    std::int32_t GetSessionId() const { return m_sessionId; }
    void SetSessionId(std::int32_t id) { m_sessionId = id; }
    const std::u16string& GetUserName() const { return m_user; }
    const std::u16string& GetDomainName() const { return m_domain; }
    void SetUserName(std::u16string user) { m_user = std::move(user); }
    void SetDomainName(std::u16string domain) { m_domain = std::move(domain); }
    FILETIME GetLogonTime() const { return m_logonTime; }
    void SetLogonTime(FILETIME time) { m_logonTime = time; }
    bool IsStale() const { return m_stale; }
    void SetStale(bool stale) { m_stale = stale; }

    // DOMAIN\user, or empty without a user name.
    std::u16string GetAccount() const;
    // The prefix, two blanks, then "(Session ID=…, Process ID=…, Domain=…, User=…)".
    std::u16string ToString(std::u16string_view prefix = {}) const;

private:
    std::int64_t m_created = 0;
    std::int64_t m_lastLaunch = 0;
    std::int64_t m_missingSince = 0;
    CComPtr<IKestrovaQXSession> m_agent;
    std::int32_t m_agentPid = -1;
    std::u16string m_user;
    std::u16string m_domain;
    std::int32_t m_sessionId = -1;
    std::int32_t m_state = kUnknownState;
    FILETIME m_logonTime = 0;
    bool m_stale = false;
};
