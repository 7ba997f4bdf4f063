#include "kestrovasession/StateChangeDlgModel.h"

#include <algorithm>

#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"

StateChangeDlgRequest StateChangeDlgRequest::From(const _STATE_CHANGE_QUERY& query)
{
    StateChangeDlgRequest r;
    r.targetState = query.TargetState;
    r.reboot = query.Reboot;
    r.message = query.Message;
    r.cancelOnUserInput = query.CancelOnUserInput;
    r.countdownMinutes = query.CountdownMinutes;
    r.skipAllowed = query.SkipAllowed;
    r.maxDelayHours = query.MaxDelayHours;
    return r;
}

CStateChangeDlgModel::CStateChangeDlgModel(StateChangeDlgRequest request, const plat::IClock& clock,
                                           LastInputReader lastInput, KeepAwake keepAwake)
    : m_request(std::move(request)), m_clock(clock), m_lastInput(std::move(lastInput)),
      m_keepAwake(std::move(keepAwake))
{
}

std::uint64_t CStateChangeDlgModel::NowMs() const { return m_clock.Monotonic() / plat::kTicksPerMillisecond; }

void CStateChangeDlgModel::ChangedLocked()
{
    m_changedFlag = true;
    m_changed.notify_all();
}

bool CStateChangeDlgModel::TakeChangeLocked()
{
    const bool changed = m_changedFlag;
    m_changedFlag = false;
    return changed;
}

void CStateChangeDlgModel::FinishLocked(StateChangeChoice choice)
{
    if (m_finished) return;
    m_finished = true;
    m_delayOpen = false;
    m_choice = choice;
    ChangedLocked();
}

void CStateChangeDlgModel::Start()
{
    std::lock_guard lock(m_mutex);
    if (m_started) return;
    m_started = true;
    m_startMs = m_nowMs = NowMs();
    if (m_request.countdownMinutes <= 0) {
        // No countdown: nothing to wait for, the change goes ahead.
        FinishLocked(StateChangeChoice::Proceed);
        return;
    }
    m_endMs = m_startMs + ProgressRangeMs();
    if (m_request.cancelOnUserInput != 0) {
        std::uint32_t tick = 0;
        m_watchInput = m_lastInput && m_lastInput(&tick);
        m_inputAtStart = tick;
    }
    ChangedLocked();
}

void CStateChangeDlgModel::Tick()
{
    std::lock_guard lock(m_mutex);
    TickLocked();
}

void CStateChangeDlgModel::TickLocked()
{
    if (!m_started || m_finished) return;
    m_nowMs = NowMs();
    if (!m_awakeOnce || m_nowMs - m_lastAwakeMs >= kRefreshMs) {
        m_awakeOnce = true;
        m_lastAwakeMs = m_nowMs;
        ++m_keepAwakeCalls;
        if (m_keepAwake) m_keepAwake();
    }
    if (m_nowMs > m_endMs) {
        // Expiry closes the delay dialog too: the change goes ahead.
        FinishLocked(StateChangeChoice::Proceed);
        return;
    }
    if (m_watchInput) {
        std::uint32_t tick = 0;
        if (m_lastInput && m_lastInput(&tick) && tick != m_inputAtStart) {
            FinishLocked(StateChangeChoice::Skip);
            return;
        }
    }
    ChangedLocked();
}

std::uint64_t CStateChangeDlgModel::NextDueMs() const
{
    std::lock_guard lock(m_mutex);
    return NextDueMsLocked();
}

std::uint64_t CStateChangeDlgModel::NextDueMsLocked() const
{
    if (!m_started || m_finished) return UINT64_MAX;
    const std::uint64_t elapsed = m_nowMs - m_startMs;
    const std::uint64_t nextSecond = m_startMs + (elapsed / kRefreshMs + 1) * kRefreshMs;
    return std::min(nextSecond, m_endMs + 1);
}

void CStateChangeDlgModel::Now()
{
    std::lock_guard lock(m_mutex);
    if (m_started && m_request.cancelOnUserInput == 0) FinishLocked(StateChangeChoice::Proceed);
}

void CStateChangeDlgModel::Skip()
{
    std::lock_guard lock(m_mutex);
    if (m_started && (m_request.skipAllowed != 0 || m_request.cancelOnUserInput != 0))
        FinishLocked(StateChangeChoice::Skip);
}

void CStateChangeDlgModel::Delay()
{
    std::lock_guard lock(m_mutex);
    if (!m_started || m_finished || m_delayOpen) return;
    if (m_request.maxDelayHours <= 0 || m_request.cancelOnUserInput != 0) return;
    m_delayOpen = true;
    ChangedLocked();
}

void CStateChangeDlgModel::DelayOk(int selected)
{
    std::lock_guard lock(m_mutex);
    if (!m_delayOpen || m_finished) return;
    const int entries = std::min(m_request.maxDelayHours, kMaxDelayEntries);
    if (selected >= 0 && selected < entries) m_hours = selected + 1;
    FinishLocked(StateChangeChoice::Delay);
}

void CStateChangeDlgModel::DelayCancel()
{
    std::lock_guard lock(m_mutex);
    if (!m_delayOpen || m_finished) return;
    m_delayOpen = false;
    ChangedLocked();
}

void CStateChangeDlgModel::Abandon()
{
    std::lock_guard lock(m_mutex);
    if (m_finished) return;
    m_abandoned = true;
    FinishLocked(StateChangeChoice::Proceed);
}

std::u16string CStateChangeDlgModel::Message() const { return m_request.message; }

std::u16string CStateChangeDlgModel::TargetText(std::int32_t target, std::int32_t reboot)
{
    switch (target) {
    case 1: return u"Standby";
    case 2: return u"Hibernate";
    case 3: return reboot != 0 ? u"Reboot" : u"Off";
    default: return u"unknown";
    }
}

std::u16string CStateChangeDlgModel::TargetText() const
{
    return TargetText(m_request.targetState, m_request.reboot);
}

std::u16string CStateChangeDlgModel::RemainingText(std::uint64_t nowMs, std::uint64_t endMs)
{
    const std::uint64_t left = endMs > nowMs ? endMs - nowMs : 0;
    const std::uint64_t minutes = left / 60000;
    const std::uint64_t seconds = (left % 60000) / 1000;
    std::u16string text = plat::Utf8ToUtf16(std::to_string(minutes)) + (minutes == 1 ? u" minute, " : u" minutes, ") +
                          plat::Utf8ToUtf16(std::to_string(seconds)) + (seconds == 1 ? u" second" : u" seconds");
    // The control's buffer holds 32 characters.
    if (text.size() > 32) text.resize(32);
    return text;
}

std::u16string CStateChangeDlgModel::RemainingText() const
{
    std::lock_guard lock(m_mutex);
    return RemainingText(m_nowMs, m_endMs);
}

std::uint64_t CStateChangeDlgModel::ProgressRangeMs() const
{
    if (m_request.countdownMinutes <= 0) return 0;
    // A test root's minutes are shorter (ScheduledPeriod.h).
    return static_cast<std::uint64_t>(plat::ScheduledPeriod(std::chrono::minutes(m_request.countdownMinutes)).count());
}

std::uint64_t CStateChangeDlgModel::ProgressMs() const
{
    std::lock_guard lock(m_mutex);
    return std::min(m_nowMs - m_startMs, ProgressRangeMs());
}

bool CStateChangeDlgModel::NowVisible() const { return m_request.cancelOnUserInput == 0; }
bool CStateChangeDlgModel::DelayVisible() const { return m_request.cancelOnUserInput == 0; }
bool CStateChangeDlgModel::DelayEnabled() const { return m_request.maxDelayHours > 0; }
bool CStateChangeDlgModel::SkipEnabled() const
{
    return m_request.skipAllowed != 0 || m_request.cancelOnUserInput != 0;
}

std::vector<std::u16string> CStateChangeDlgModel::DelayEntries() const
{
    std::vector<std::u16string> entries;
    const int count = std::clamp(m_request.maxDelayHours, 0, kMaxDelayEntries);
    for (int i = 1; i <= count; ++i)
        entries.push_back(plat::Utf8ToUtf16(std::to_string(i)) + (i == 1 ? u" Hour" : u" Hours"));
    return entries;
}

bool CStateChangeDlgModel::DelayListCut() const { return m_request.maxDelayHours > kMaxDelayEntries; }

bool CStateChangeDlgModel::DelayOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_delayOpen;
}

bool CStateChangeDlgModel::Finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

StateChangeChoice CStateChangeDlgModel::Choice() const
{
    std::lock_guard lock(m_mutex);
    return m_choice;
}

std::int32_t CStateChangeDlgModel::Hours() const
{
    std::lock_guard lock(m_mutex);
    return m_hours;
}

bool CStateChangeDlgModel::Abandoned() const
{
    std::lock_guard lock(m_mutex);
    return m_abandoned;
}

std::int32_t CStateChangeDlgModel::Answer() const
{
    std::lock_guard lock(m_mutex);
    switch (m_choice) {
    case StateChangeChoice::Delay: return m_hours;
    case StateChangeChoice::Skip: return -1;
    default: return 0;
    }
}

std::uint64_t CStateChangeDlgModel::KeepAwakeCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_keepAwakeCalls;
}
