#pragma once
// CStateChangeQuery: the agent's answer to the service before a power change.
// It asks the session's user through the countdown dialog (StateChangeDlg.h)
// and answers 0 (proceed), -1 (skip) or the delay in hours. A session that is
// not active answers proceed without asking anybody; a dialog that cannot be
// shown answers proceed too, and says so in the log. One dialog at a time: a
// second query waits until the first has its answer, or until its own caller
// goes away. When the caller goes (the remoting layer cancels the call), the
// dialog closes.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/QXLog.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovasession/StateChangeDlg.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/com/ServerLifetime.h"

inline constexpr CLSID CLSID_StateChangeQuery = MakeGuid("0E75F199-73A8-4EDA-B377-9356F56506CB");

class CStateChangeQuery final : public CUnknownImpl<IStateChangeQuery> {
public:
    // Null: the process clock and the simulated desktop's dialog.
    explicit CStateChangeQuery(std::shared_ptr<const StateChangeDlgEnvironment> environment = nullptr);

    // Never throws; S_OK with the answer, E_POINTER without a place for it.
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) override;
    // The answer; the dialog closes when `stop` is requested.
    std::int32_t Ask(const _STATE_CHANGE_QUERY& query, std::stop_token stop);

    // Queries that found another dialog open and began to wait (tests).
    const plat::AwaitableCounter& QueuedQueries() const { return m_queued; }

private:
    plat::CServerLock m_serverLock; // the agent runs on while the object lives
    std::shared_ptr<const StateChangeDlgEnvironment> m_environment;
    std::mutex m_mutex;
    std::condition_variable_any m_free;
    bool m_busy = false;
    plat::AwaitableCounter m_queued;

    QX_CLASS_LOGGER("KestrovaSession.StateChangeQuery")
};
