#pragma once
// The time a machine spent in each CPU, display and user state during one period
// (a local hour or a local calendar day), in seconds, and the rules that cut time
// into such periods.
//
// An hour is the run of instants that share their local hour and UTC offset. It
// starts at the first such instant, which is not always on the hour: an hour may
// last 30 minutes where the clocks move by half an hour. The repeated hour of an
// autumn change is two periods with the same hour of day; the skipped hour of a
// spring change is none.
//
// A day runs from the first instant its date is shown to the first instant the
// next date is shown: it may begin at 01:00 where daylight saving time starts at
// midnight, and where the clocks are put back past a midnight already shown, the
// repeated end of the earlier date belongs to the later day. No two days carry
// the same date.
#include <cstdint>

#include "kestrovaqx/Store/CommitPoint.h"

class CRollupRecord {
public:
    std::int64_t StartTime = 0; // seconds since 1970 UTC; 0 = not set
    std::int64_t EndTime = 0;   // 0 = not set
    std::int64_t CPUOn = 0;
    std::int64_t CPUHibernate = 0;
    std::int64_t CPUSuspend = 0;
    std::int64_t CPUOff = 0;
    std::int64_t CPUUnknown = 0;
    std::int64_t DisplayOn = 0;
    std::int64_t DisplayOff = 0;
    std::int64_t DisplayUnknown = 0;
    std::int64_t UserActive = 0;
    std::int64_t UserIdle = 0;
    std::int64_t UserUnknown = 0;

    // Adds the duration to the CPU, display and user total of the point's states
    // (a kind the point does not hold counts as Unknown). A state a total does not
    // exist for raises.
    void IncByStates(std::int64_t duration, const CCommitPoint& point);
    void IncCPUByState(std::int64_t duration, std::int32_t state)
    {
        switch (state) {
        case StateOn: CPUOn += duration; break;
        case StateHibernate: CPUHibernate += duration; break;
        case StateSuspend: CPUSuspend += duration; break;
        case StateOff: CPUOff += duration; break;
        case StateUnknown: CPUUnknown += duration; break;
        default: RefuseState(StateTypeCPU);
        }
    }
    void IncDisplayByState(std::int64_t duration, std::int32_t state)
    {
        switch (state) {
        case StateOn: DisplayOn += duration; break;
        case StateOff: DisplayOff += duration; break;
        case StateUnknown: DisplayUnknown += duration; break;
        default: RefuseState(StateTypeDisplay);
        }
    }
    void IncUserByState(std::int64_t duration, std::int32_t state)
    {
        switch (state) {
        case StateUserActive: UserActive += duration; break;
        case StateUserIdle: UserIdle += duration; break;
        case StateUnknown: UserUnknown += duration; break;
        default: RefuseState(StateTypeUser);
        }
    }

    // Both times set, start before end, and each kind's totals adding up to the
    // period's length.
    void SanityTest() const;
    bool IsEmpty() const noexcept { return StartTime == 0 && EndTime == 0; }
    void Clear() noexcept { *this = CRollupRecord(); }

    // The first instant of the period that holds the time. Raises "Call to
    // localtime_s failed." for a time the local-time conversion cannot take.
    static std::int64_t ClosestRollupTime(std::int64_t time, bool hourly);
    // The first instant of the period after the one that the time starts. A time
    // that starts no period raises, naming the first local field that is off.
    static std::int64_t NextRollupTime(std::int64_t time, bool hourly);

    friend bool operator==(const CRollupRecord&, const CRollupRecord&) = default;

private:
    [[noreturn]] static void RefuseState(std::int32_t type);
};
