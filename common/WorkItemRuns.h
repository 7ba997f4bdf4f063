#pragma once
// The threads on which work items run (one per start). Each run's thread is owned
// here and joined here, never detached: ended ones are joined at the next start,
// and the destructor waits for those still running. Whatever a run captured (its
// task) is released on the run's own thread before the run counts as ended.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"

class CWorkItemRuns {
public:
    explicit CWorkItemRuns(const plat::IClock& clock);
    ~CWorkItemRuns();
    CWorkItemRuns(const CWorkItemRuns&) = delete;
    CWorkItemRuns& operator=(const CWorkItemRuns&) = delete;

    // Runs the function on a thread of its own; raises std::system_error when no
    // thread can be created.
    void Start(std::function<void()> run);
    // Waits up to the time on the clock for every run to end; true when none runs.
    bool WaitForAll(DWORD milliseconds);
    std::size_t Running() const;

private:
    struct Run {
        std::thread thread;
        bool ended = false;
    };
    void JoinEnded(std::list<Run>& ended);

    const plat::IClock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Run> m_runs;
};
