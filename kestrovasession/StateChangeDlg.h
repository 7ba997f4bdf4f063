#pragma once
// CStateChangeDlg: one countdown dialog, for one query. It keeps the request's
// words, the user's choice and the delay; DoModal shows the dialogs in every view
// it has (the session's simulated desktop always, the display's window when the
// session has one), runs the countdown on the calling thread and returns once
// the user answered, the countdown ended, or the caller went away.
//
// The calling thread is the dialog's modal loop: it sleeps on the clock until
// the next second of the countdown or a click (the views hand their clicks to
// the model from their own threads), then brings the views up to date.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/QXLog.h"
#include "kestrovasession/StateChangeDlgModel.h"
#include "platform/window/WindowList.h"

// A view of the dialogs over the model. Show builds the windows (false when it
// cannot, the last error set); Refresh brings them to the model's state (texts,
// progress, dialog 208 opened or closed); Close takes them away. All three are
// called on the dialog's thread, never under the model's lock.
class IStateChangeDlgView {
public:
    virtual ~IStateChangeDlgView() = default;
    virtual bool Show(CStateChangeDlgModel& model) = 0;
    virtual void Refresh() = 0;
    virtual void Close() = 0;
};

// What the dialogs of a process need; the query object keeps one.
struct StateChangeDlgEnvironment {
    const plat::IClock* clock = nullptr; // the process clock when null
    // The desktop's last-input tick (default GetLastInputInfo).
    CStateChangeDlgModel::LastInputReader lastInput;
    // Keeps the machine awake (default SetThreadExecutionState(ES_SYSTEM_REQUIRED)).
    CStateChangeDlgModel::KeepAwake keepAwake;
    // The views of one dialog (default: the simulated desktop's).
    std::function<std::vector<std::unique_ptr<IStateChangeDlgView>>()> makeViews;
    // Tests: called on the dialog's thread once the views are shown, and after
    // each refresh.
    std::function<void(CStateChangeDlgModel&)> onShown;
    std::function<void(CStateChangeDlgModel&)> onRefreshed;

    // The environment with every default filled in.
    static std::shared_ptr<const StateChangeDlgEnvironment> WithDefaults(StateChangeDlgEnvironment environment);
};

class CStateChangeDlg {
public:
    // `query` is the caller's copy; the dialog borrows its message.
    CStateChangeDlg(plat::window::HWND owner, const _STATE_CHANGE_QUERY& query,
                    std::shared_ptr<const StateChangeDlgEnvironment> environment, std::stop_token stop = {});
    virtual ~CStateChangeDlg();
    CStateChangeDlg(const CStateChangeDlg&) = delete;
    CStateChangeDlg& operator=(const CStateChangeDlg&) = delete;

    // 0 when the dialog ran (the choice and the hours are then the user's), the
    // error of the view that could not be shown otherwise.
    DWORD DoModal();

    StateChangeChoice Choice() const { return m_choice; }
    std::int32_t Hours() const { return m_hours; }
    // True when the caller went away before an answer.
    bool Abandoned() const { return m_abandoned; }

    plat::window::HWND m_hWndOwner;
    std::int32_t m_targetState;
    std::int32_t m_reboot;
    const std::u16string& m_message;
    std::int32_t m_cancelOnUserInput;
    std::int32_t m_countdownMinutes;
    std::int32_t m_skipAllowed;
    std::int32_t m_maxDelayHours;
    StateChangeChoice m_choice = StateChangeChoice::Proceed;
    std::int32_t m_hours = 1;

private:
    std::shared_ptr<const StateChangeDlgEnvironment> m_environment;
    std::stop_token m_stop;
    bool m_abandoned = false;

    QX_CLASS_LOGGER("KestrovaSession.StateChangeDlg")
};
