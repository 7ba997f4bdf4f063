#pragma once
// What the countdown dialogs show and what their buttons do, without a window:
// dialog 207 "Power Change Notification" (the countdown) and dialog 208 "Delay
// Power Change" (the delay list). Both views (the session's simulated desktop
// and the gtkmm window on a display) read it and hand it their clicks; the
// query's thread runs it on the clock: Start, then Tick at every NextDueMs.
//
// Time is the injectable clock's monotonic count in 64-bit milliseconds, so a
// countdown never wraps (a tick counter of 32 bits wraps after 49.7 days).
// The model is safe to call from the views' threads and the query's thread at
// once; Changed() is notified whenever it changes (a click, a tick).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kestrovaqx/power/StateChangeQuery.h"
#include "platform/base/Clock.h"

inline constexpr int IDD_STATECHANGE = 207;
inline constexpr int IDD_DELAY = 208;
inline constexpr int IDC_DELAY = 1000;
inline constexpr int IDC_MESSAGE = 1001;
inline constexpr int IDC_SKIP = 1002;
inline constexpr int IDC_NOW = 1003;
inline constexpr int IDC_PROGRESS = 1005;
inline constexpr int IDC_DELAYLIST = 1006;
inline constexpr int IDC_REMAINING = 1007;
inline constexpr int IDC_IN = 1008;
inline constexpr int IDC_STATELABEL = 1009;
inline constexpr int IDC_STATE = 1010;
// The static texts of 208, as a dialog's unnamed statics are.
inline constexpr int IDC_STATIC = -1;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The user's choice as CStateChangeDlg keeps it.
enum class StateChangeChoice : std::int32_t { Proceed = 0, Delay = 1, Skip = 2 };

// The record's words the dialog reads, copied once.
struct StateChangeDlgRequest {
    std::int32_t targetState = -1;
    std::int32_t reboot = 0;
    std::u16string message;
    std::int32_t cancelOnUserInput = 0;
    std::int32_t countdownMinutes = 0;
    std::int32_t skipAllowed = 0;
    std::int32_t maxDelayHours = 0;

    static StateChangeDlgRequest From(const _STATE_CHANGE_QUERY& query);
};

class CStateChangeDlgModel {
public:
    // The desktop's last-input tick (false: unknown, no input is seen).
    using LastInputReader = std::function<bool(std::uint32_t* tick)>;
    // SetThreadExecutionState(ES_SYSTEM_REQUIRED): keeps the machine awake.
    using KeepAwake = std::function<void()>;

    static constexpr std::int32_t kMaxDelayEntries = 168;
    static constexpr std::uint64_t kRefreshMs = 1000;

    CStateChangeDlgModel(StateChangeDlgRequest request, const plat::IClock& clock, LastInputReader lastInput = {},
                         KeepAwake keepAwake = {});

    // The dialog's initialisation: the countdown starts now. A countdown of 0
    // or less ends at once as proceed.
    void Start();
    // Refreshes progress and remaining time, keeps the machine awake, ends the
    // dialog when the countdown has passed or (cancel-on-input mode) input came.
    void Tick();
    // When the next Tick is due (clock milliseconds): the next whole second of
    // the countdown, or its end.
    std::uint64_t NextDueMs() const;

    // The buttons of 207.
    void Now();
    void Skip();
    // Opens 208 (when "Delay..." is enabled and shown).
    void Delay();
    // 208's "OK" with the entry selected (-1: none, the hours stay), and "Cancel".
    void DelayOk(int selected);
    void DelayCancel();
    // The caller went away: the dialogs close.
    void Abandon();

    // Texts and states, for the views.
    std::u16string Title() const { return u"Power Change Notification"; }
    std::u16string DelayTitle() const { return u"Delay Power Change"; }
    std::u16string Message() const;
    std::u16string TargetText() const;
    std::u16string RemainingText() const;
    // The progress bar: range 0..RangeMs, position.
    std::uint64_t ProgressRangeMs() const;
    std::uint64_t ProgressMs() const;
    bool NowVisible() const;
    bool DelayVisible() const;
    bool DelayEnabled() const;
    bool SkipEnabled() const;
    std::vector<std::u16string> DelayEntries() const;
    bool DelayOpen() const;
    // True once the warning about a list cut at kMaxDelayEntries is due (logged by the caller).
    bool DelayListCut() const;

    bool Finished() const;
    StateChangeChoice Choice() const;
    std::int32_t Hours() const;
    bool Abandoned() const;
    // 0 proceed, -1 skip, or the hours.
    std::int32_t Answer() const;
    // How often the machine was kept awake.
    std::uint64_t KeepAwakeCalls() const;

    // Every change notifies this; its mutex is Mutex().
    std::condition_variable& Changed() { return m_changed; }
    std::mutex& Mutex() const { return m_mutex; }
    // Under Mutex(): whether the model changed since the last call (and forget it).
    bool TakeChangeLocked();
    bool FinishedLocked() const { return m_finished; }
    // Under Mutex(): a change not yet taken, or the end.
    bool ChangePendingLocked() const { return m_changedFlag || m_finished; }
    std::uint64_t NextDueMsLocked() const;
    void TickLocked();

    // The remaining-time text for the milliseconds left.
    static std::u16string RemainingText(std::uint64_t nowMs, std::uint64_t endMs);
    static std::u16string TargetText(std::int32_t target, std::int32_t reboot);

private:
    std::uint64_t NowMs() const;
    void FinishLocked(StateChangeChoice choice);
    void ChangedLocked();

    const StateChangeDlgRequest m_request;
    const plat::IClock& m_clock;
    LastInputReader m_lastInput;
    KeepAwake m_keepAwake;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_finished = false;
    bool m_abandoned = false;
    bool m_delayOpen = false;
    bool m_changedFlag = false;
    StateChangeChoice m_choice = StateChangeChoice::Proceed;
    std::int32_t m_hours = 1;
    std::uint64_t m_startMs = 0;
    std::uint64_t m_endMs = 0;
    std::uint64_t m_nowMs = 0;
    std::uint64_t m_lastAwakeMs = 0;
    bool m_awakeOnce = false;
    std::uint64_t m_keepAwakeCalls = 0;
    bool m_watchInput = false;
    std::uint32_t m_inputAtStart = 0;
};
