#include "kestrovasession/StateChangeDlg.h"

#include <mutex>

#include "kestrovasession/StateChangeDesktopView.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"
#include "platform/window/Input.h"

std::shared_ptr<const StateChangeDlgEnvironment> StateChangeDlgEnvironment::WithDefaults(
    StateChangeDlgEnvironment e)
{
    if (!e.lastInput) {
        e.lastInput = [](std::uint32_t* tick) {
            plat::window::LASTINPUTINFO info;
            if (!plat::window::GetLastInputInfo(&info)) return false;
            *tick = info.dwTime;
            return true;
        };
    }
    if (!e.keepAwake) e.keepAwake = [] { plat::SetThreadExecutionState(ES_SYSTEM_REQUIRED); };
    if (!e.makeViews) {
        e.makeViews = [] {
            std::vector<std::unique_ptr<IStateChangeDlgView>> views;
            views.push_back(std::make_unique<CStateChangeDesktopView>());
            return views;
        };
    }
    return std::make_shared<const StateChangeDlgEnvironment>(std::move(e));
}

CStateChangeDlg::CStateChangeDlg(plat::window::HWND owner, const _STATE_CHANGE_QUERY& query,
                                 std::shared_ptr<const StateChangeDlgEnvironment> environment, std::stop_token stop)
    : m_hWndOwner(owner), m_targetState(query.TargetState), m_reboot(query.Reboot), m_message(query.Message),
      m_cancelOnUserInput(query.CancelOnUserInput), m_countdownMinutes(query.CountdownMinutes),
      m_skipAllowed(query.SkipAllowed), m_maxDelayHours(query.MaxDelayHours),
      m_environment(environment ? std::move(environment) : StateChangeDlgEnvironment::WithDefaults({})),
      m_stop(std::move(stop))
{
}

CStateChangeDlg::~CStateChangeDlg() = default;

DWORD CStateChangeDlg::DoModal()
{
    m_choice = StateChangeChoice::Proceed;
    const StateChangeDlgEnvironment& env = *m_environment;
    const plat::IClock& clock = env.clock != nullptr ? *env.clock : plat::Clock();
    StateChangeDlgRequest request;
    request.targetState = m_targetState;
    request.reboot = m_reboot;
    request.message = m_message;
    request.cancelOnUserInput = m_cancelOnUserInput;
    request.countdownMinutes = m_countdownMinutes;
    request.skipAllowed = m_skipAllowed;
    request.maxDelayHours = m_maxDelayHours;
    CStateChangeDlgModel model(std::move(request), clock, env.lastInput, env.keepAwake);
    if (model.DelayListCut())
        Log(qxlog::Warn(), u"The maximum delay of {0:%d} hours is more than the list offers; it offers {1:%d}.",
            m_maxDelayHours, CStateChangeDlgModel::kMaxDelayEntries);

    model.Start();
    if (model.Finished()) {
        // No countdown: the change goes ahead without a window.
        m_choice = model.Choice();
        return ERROR_SUCCESS;
    }

    std::vector<std::unique_ptr<IStateChangeDlgView>> views = env.makeViews();
    std::vector<IStateChangeDlgView*> shown;
    DWORD error = ERROR_SUCCESS;
    for (auto& view : views) {
        plat::SetLastError(ERROR_SUCCESS);
        if (view->Show(model)) {
            shown.push_back(view.get());
        } else {
            error = plat::GetLastError();
            if (error == ERROR_SUCCESS) error = ERROR_INVALID_WINDOW_HANDLE;
        }
    }
    if (shown.empty()) return error;
    if (env.onShown) env.onShown(model);

    {
        // The caller's going ends the dialog; the callback runs on the thread
        // that learns of it.
        std::stop_callback abandon(m_stop, [&model] { model.Abandon(); });
        std::unique_lock lock(model.Mutex());
        for (;;) {
            if (model.FinishedLocked()) break;
            if (!model.TakeChangeLocked()) {
                const std::uint64_t due = model.NextDueMsLocked() * plat::kTicksPerMillisecond;
                if (clock.WaitUntil(due, lock, model.Changed(), [&model] { return model.ChangePendingLocked(); }))
                    model.TickLocked();
                if (model.FinishedLocked()) break;
                model.TakeChangeLocked();
            }
            lock.unlock();
            for (IStateChangeDlgView* view : shown) view->Refresh();
            if (env.onRefreshed) env.onRefreshed(model);
            lock.lock();
        }
    }
    for (IStateChangeDlgView* view : shown) view->Close();
    m_choice = model.Choice();
    m_hours = model.Hours();
    m_abandoned = model.Abandoned();
    if (m_abandoned) Log(qxlog::Info(), u"The caller went away; the power change dialog was closed.");
    return ERROR_SUCCESS;
}
