#pragma once
// A count a thread raises as it passes a point (a wait begun, a check made), and
// that a test waits on, bounded in real time, to know the thread got there:
// tests step their clocks or check that nothing happened only after that, never
// after a fixed sleep.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class AwaitableCounter {
public:
    void Increment()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }
    std::uint64_t Value() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // False when the count has not reached `count` within the time-out.
    bool AwaitAtLeast(std::uint64_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::uint64_t m_count = 0;
};

} // namespace plat
