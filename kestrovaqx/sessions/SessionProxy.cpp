#include "kestrovaqx/sessions/SessionProxy.h"

#include <algorithm>

#include "kestrovaqx/sessions/ScriptComObjects.h"

CSessionProxy::CSessionProxy() : CSessionProxy(Options{}) {}

CSessionProxy::CSessionProxy(const Options& options)
    : m_clock(options.clock != nullptr ? *options.clock : plat::Clock()),
      m_notifier(m_clock, options.vetoPassTimeout)
{
}

HRESULT CSessionProxy::AddStateChangeNotifier(IUnknown* object, std::u16string user)
{
    if (object == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    CComPtr<IStateChangeQuery> query;
    const HRESULT hr = object->QueryInterface(IStateChangeQuery::kIID, query.ReceiveVoid());
    if (FAILED(hr)) return hr;
    if (!m_notifiers.contains(object)) {
        m_notifiers.emplace(object, Notifier{CComPtr<IUnknown>(object), std::move(query), std::move(user)});
    }
    return S_OK;
}

HRESULT CSessionProxy::RemoveStateChangeNotifier(IUnknown* object)
{
    std::lock_guard lock(m_mutex);
    RemoveNotifierLocked(object);
    return S_OK;
}

void CSessionProxy::RemoveNotifierLocked(IUnknown* object)
{
    auto it = m_notifiers.find(object);
    if (it == m_notifiers.end()) return;
    // The references go after the entry, so a release that re-enters finds a
    // consistent registry.
    Notifier gone = std::move(it->second);
    m_notifiers.erase(it);
}

std::int32_t CSessionProxy::QueryChangeState(const _STATE_CHANGE_QUERY& query, std::u16string* answeredBy)
{
    std::lock_guard lock(m_mutex);
    if (answeredBy) answeredBy->clear();
    std::vector<IUnknown*> failed;
    std::int32_t largest = 0;
    for (auto& [object, entry] : m_notifiers) {
        std::int32_t answer = -1;
        const HRESULT hr = entry.query->QueryChangeState(query, &answer);
        if (FAILED(hr)) {
            Log(qxlog::Warn(), u"A session agent could not be asked about the power change, hr={0:%d}.", hr);
            failed.push_back(object);
            continue;
        }
        if (answer < 0) {
            if (answeredBy) *answeredBy = entry.user;
            return -1;
        }
        if (answer > largest) {
            largest = answer;
            if (answeredBy) *answeredBy = entry.user;
        }
    }
    for (IUnknown* object : failed) RemoveNotifierLocked(object);
    return largest;
}

void CSessionProxy::AddSessionAgent(std::shared_ptr<ISessionStateChangeAgent> agent)
{
    std::lock_guard lock(m_mutex);
    const std::uint32_t id = agent->SessionId();
    m_agents[id] = std::move(agent);
}

void CSessionProxy::RemoveSessionAgent(std::uint32_t sessionId)
{
    std::lock_guard lock(m_mutex);
    m_agents.erase(sessionId);
}

bool CSessionProxy::OnStateChanging(std::int32_t target)
{
    // The pass keeps its own share of the instance: an agent may hold the object
    // after the pass.
    auto change = std::make_shared<CStateChangeInstance>(&m_clock);
    change->SetStateChangeType(static_cast<_ECPU_STATE>(target));
    auto instance = MakeComObject<CStateChangeInstanceComObj>(&m_clock);
    instance->SetInstance(change);
    std::vector<std::shared_ptr<ISessionStateChangeAgent>> agents;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, agent] : m_agents) agents.push_back(agent);
    }
    m_notifier.NotifyAndWait(instance.Get(), agents);
    VARIANT_BOOL vetoed = VARIANT_FALSE;
    instance->get_Vetoed(&vetoed);
    return vetoed != VARIANT_FALSE;
}

HRESULT CSessionProxy::OnStateChangeComplete(std::uint32_t sessionId)
{
    m_notifier.SetSessionStateChangeComplete(sessionId);
    return S_OK;
}

void CSessionProxy::SetShowTBNI(bool show)
{
    Log(qxlog::Info(), u"The sessions' task bar icon is to be {0:%s}; no session program receives this yet.",
        show ? u"shown" : u"hidden");
}
