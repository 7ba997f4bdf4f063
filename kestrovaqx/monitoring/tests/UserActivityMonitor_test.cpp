#include "kestrovaqx/monitoring/UserActivityMonitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

// Counts its notices and runs an optional action in each; tells when destroyed.
class Listener : public IUserActivityListener {
public:
    explicit Listener(std::vector<int>* calls, int tag, std::function<void()> action = {})
        : m_calls(calls), m_tag(tag), m_action(std::move(action))
    {
    }
    ~Listener() override { m_calls->push_back(-m_tag); }
    void OnActivityDetected() override {}
    void OnUserActivity() override
    {
        m_calls->push_back(m_tag);
        if (m_action) m_action();
    }

private:
    std::vector<int>* m_calls;
    int m_tag;
    std::function<void()> m_action;
};

TEST(UserActivityMonitorTest, RegistrationsGetConsecutiveIdsAndRunInIdOrder)
{
    std::vector<int> calls;
    UserActivityMonitor monitor;
    std::uint32_t first = monitor.AddListener(std::make_shared<Listener>(&calls, 1));
    std::uint32_t second = monitor.AddListener(std::make_shared<Listener>(&calls, 2));
    EXPECT_EQ(second, first + 1);
    monitor.RemoveListener(second + 7); // unknown: nothing changes
    monitor.NotifyAll();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    monitor.RemoveListener(first); // the monitor held the last reference
    EXPECT_EQ(calls, (std::vector<int>{1, 2, -1}));
    EXPECT_EQ(&UserActivityMonitor::GetInstance(), &UserActivityMonitor::GetInstance());
}

TEST(UserActivityMonitorTest, ChangesDuringANoticeTakeEffectFromTheNextOne)
{
    std::vector<int> calls;
    UserActivityMonitor monitor;
    std::uint32_t victim = 0;
    bool added = false;
    monitor.AddListener(std::make_shared<Listener>(&calls, 1, [&] {
        monitor.RemoveListener(victim); // and with it the only reference
        if (!added) monitor.AddListener(std::make_shared<Listener>(&calls, 3));
        added = true;
    }));
    victim = monitor.AddListener(std::make_shared<Listener>(&calls, 2));

    monitor.NotifyAll();
    // 2 is still called for this notice, and only then destroyed; 3 waits.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, -2}));
    calls.clear();
    monitor.NotifyAll();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(UserActivityMonitorTest, AListenerRemovedAndDroppedOnAnotherThreadIsNotUsedAfterItsDeletion)
{
    std::vector<int> calls;
    std::vector<int> otherCalls;
    UserActivityMonitor monitor;
    std::promise<void> firstRunning, otherDone;
    std::shared_future<void> otherDoneFuture = otherDone.get_future().share();
    bool first = true;
    monitor.AddListener(std::make_shared<Listener>(&calls, 1, [&] {
        if (!first) return;
        first = false;
        firstRunning.set_value();
        otherDoneFuture.wait();
    }));
    auto second = std::make_shared<Listener>(&otherCalls, 2);
    std::uint32_t secondId = monitor.AddListener(second);

    std::thread other([&] {
        firstRunning.get_future().wait();
        monitor.RemoveListener(secondId);
        second.reset(); // its owner lets go while the notice is under way
        otherDone.set_value();
    });
    monitor.NotifyAll();
    other.join();
    // Called once, destroyed after the notice; never touched after deletion (the
    // sanitizer build checks).
    EXPECT_EQ(otherCalls, (std::vector<int>{2, -2}));
    monitor.NotifyAll();
    EXPECT_EQ(otherCalls, (std::vector<int>{2, -2}));
}

} // namespace
