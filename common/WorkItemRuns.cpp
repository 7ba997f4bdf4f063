#include "common/WorkItemRuns.h"

CWorkItemRuns::CWorkItemRuns(const plat::IClock& clock) : m_clock(clock) {}

CWorkItemRuns::~CWorkItemRuns()
{
    std::list<Run> runs;
    {
        std::lock_guard lock(m_mutex);
        runs.swap(m_runs);
    }
    for (Run& run : runs)
        if (run.thread.joinable()) run.thread.join();
}

void CWorkItemRuns::Start(std::function<void()> run)
{
    std::list<Run> ended;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_runs.begin(); it != m_runs.end();) {
            auto next = std::next(it);
            if (it->ended) ended.splice(ended.end(), m_runs, it);
            it = next;
        }
        m_runs.emplace_back();
        auto slot = std::prev(m_runs.end());
        try {
            // The new thread marks its slot under the lock held here, so the slot
            // has its thread before it can be seen as ended.
            slot->thread = std::thread([this, slot, work = std::move(run)]() mutable {
                try {
                    work();
                } catch (...) {
                    // A run logs its own failures; nothing may leave a thread.
                }
                work = nullptr; // what the run holds goes here, on its thread
                std::lock_guard done(m_mutex);
                slot->ended = true;
                m_changed.notify_all();
            });
        } catch (...) {
            m_runs.erase(slot);
            JoinEnded(ended);
            throw;
        }
    }
    JoinEnded(ended);
}

void CWorkItemRuns::JoinEnded(std::list<Run>& ended)
{
    // Each has left its work and only returns now; the join is brief.
    for (Run& run : ended)
        if (run.thread.joinable()) run.thread.join();
}

bool CWorkItemRuns::WaitForAll(DWORD milliseconds)
{
    std::unique_lock lock(m_mutex);
    auto allEnded = [this] {
        for (const Run& run : m_runs)
            if (!run.ended) return false;
        return true;
    };
    if (milliseconds == 0xFFFFFFFFu) {
        m_changed.wait(lock, allEnded);
        return true;
    }
    m_clock.WaitUntil(m_clock.Monotonic() + milliseconds * plat::kTicksPerMillisecond, lock, m_changed, allEnded);
    return allEnded();
}

std::size_t CWorkItemRuns::Running() const
{
    std::lock_guard lock(m_mutex);
    std::size_t running = 0;
    for (const Run& run : m_runs)
        if (!run.ended) ++running;
    return running;
}
