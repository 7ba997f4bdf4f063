#include "kestrovaqx/sessions/SessionData.h"

#include "common/StringFormatter.h"

void CSessionData::Reset(std::int64_t now)
{
    m_created = now;
    m_missingSince = now;
    m_lastLaunch = 0;
    m_agent.Reset();
    m_agentPid = -1;
    m_user.clear();
    m_domain.clear();
    m_sessionId = -1;
    m_state = kUnknownState;
    m_logonTime = 0;
}

bool CSessionData::HasUser() const { return m_state == plat::wts::WTSActive || m_state == plat::wts::WTSDisconnected; }

void CSessionData::SetState(std::int32_t state, std::int64_t now)
{
    m_state = state;
    if (state == plat::wts::WTSConnected) {
        SetAgent(nullptr, -1, now);
        m_user.clear();
        m_domain.clear();
    }
}

void CSessionData::SetAgent(IKestrovaQXSession* agent, std::int32_t processId, std::int64_t now)
{
    if (agent != m_agent.Get()) {
        if (agent == nullptr && m_agent) m_missingSince = now;
        CComPtr<IKestrovaQXSession> keep(agent);
        m_agent = std::move(keep);
    }
    m_agentPid = processId;
}

std::u16string CSessionData::GetAccount() const { return m_user.empty() ? std::u16string() : m_domain + u"\\" + m_user; }

std::u16string CSessionData::ToString(std::u16string_view prefix) const
{
    std::u16string text(prefix);
    if (!text.empty()) text += u"  ";
    CStringFormatter formatter;
    if (m_agentPid == -1)
        text += formatter.FormatNoThrow(u"(Session ID={0:%i}, Process ID=NULL, Domain={1:%s}, User={2:%s})", m_sessionId,
                                        m_domain, m_user);
    else
        text += formatter.FormatNoThrow(u"(Session ID={0:%i}, Process ID={1:%u} Domain={2:%s}, User={3:%s})",
                                        m_sessionId, static_cast<std::uint32_t>(m_agentPid), m_domain, m_user);
    return text;
}
