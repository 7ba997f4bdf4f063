#include "kestrovasession/StateChangeQuery.h"

#include "kestrovasession/SessionAgentState.h"
#include "platform/base/Text.h"
#include "platform/com/remote/CallContext.h"

CStateChangeQuery::CStateChangeQuery(std::shared_ptr<const StateChangeDlgEnvironment> environment)
    : m_environment(environment ? std::move(environment) : StateChangeDlgEnvironment::WithDefaults({}))
{
}

HRESULT CStateChangeQuery::QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer)
{
    if (answer == nullptr) return E_POINTER;
    *answer = 0;
    try {
        plat::RemoteCallContext call;
        std::stop_token stop;
        if (SUCCEEDED(plat::CoGetCallContext(&call))) stop = call.stop;
        *answer = Ask(query, stop);
    } catch (const std::exception& e) {
        Log(qxlog::Error(), u"The power change dialog failed ({0:%s}); the change goes ahead.",
            plat::Utf8ToUtf16(e.what()));
        *answer = 0;
    } catch (...) {
        Log(qxlog::Error(), u"The power change dialog failed; the change goes ahead.");
        *answer = 0;
    }
    return S_OK;
}

std::int32_t CStateChangeQuery::Ask(const _STATE_CHANGE_QUERY& query, std::stop_token stop)
{
    if (!CSessionAgentState::Process().sessionActive.load()) return 0;
    {
        std::unique_lock lock(m_mutex);
        if (m_busy) {
            m_queued.Increment();
            if (!m_free.wait(lock, stop, [this] { return !m_busy; })) return 0; // the caller went away
        }
        m_busy = true;
    }
    struct Release {
        CStateChangeQuery& self;
        ~Release()
        {
            {
                std::lock_guard lock(self.m_mutex);
                self.m_busy = false;
            }
            self.m_free.notify_all();
        }
    } release{*this};

    // The copy owns its message; the dialog borrows it.
    const _STATE_CHANGE_QUERY copy = query;
    CStateChangeDlg dialog(0, copy, m_environment, stop);
    const DWORD result = dialog.DoModal();
    if (result != 0) {
        Log(qxlog::Error(), u"The power change dialog could not be shown (error {0:%u}); the change goes ahead.",
            static_cast<std::uint32_t>(result));
        return 0;
    }
    switch (dialog.Choice()) {
    case StateChangeChoice::Delay: return dialog.Hours();
    case StateChangeChoice::Skip: return -1;
    default: return 0;
    }
}
