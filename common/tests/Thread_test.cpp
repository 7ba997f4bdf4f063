#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/BackgroundThread.h"
#include "common/BackgroundThreadManager.h"
#include "common/PollingTaskThread.h"
#include "common/QuorlanException.h"
#include "common/Thread.h"
#include "common/tests/TestHelpers.h"
#include "common/testsupport/CaptureAppender.h"

using testsupport::ScopedLogCapture;
using testhelpers::Eventually;

namespace {

// A gate a thread can be held at, ignoring every stop request.
class Gate {
public:
    void Wait() { m_future.wait(); }
    void Open()
    {
        if (!m_open.exchange(true)) m_promise.set_value();
    }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_future = m_promise.get_future().share();
    std::atomic<bool> m_open{false};
};

class ReturningThread : public CThread {
public:
    using CThread::CThread;
    Gate gate;
    DWORD Run() override
    {
        gate.Wait();
        return 42;
    }
};

class SleepyThread : public CThread {
public:
    using CThread::CThread;
    DWORD Run() override
    {
        while (SleepFor(1000)) {
        }
        return 5;
    }
};

// A background thread whose work is a function.
class WorkThread : public CBackgroundThread {
public:
    WorkThread(CBackgroundThreadManagerImpl* manager, const plat::IClock& clock, std::function<bool(WorkThread&)> work)
        : CBackgroundThread(u"Work", manager, clock), m_work(std::move(work))
    {
    }
    bool DoWork() override { return m_work(*this); }
    bool Sleep(DWORD ms) { return SleepFor(ms); }

private:
    std::function<bool(WorkThread&)> m_work;
};

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager.Start(); }

    std::shared_ptr<WorkThread> StartWork(std::function<bool(WorkThread&)> work)
    {
        auto thread = std::make_shared<WorkThread>(&manager, clock, std::move(work));
        thread->Start();
        return thread;
    }

    plat::ManualClock clock;
    CBackgroundThreadManagerImpl manager{clock, 60000};
};

} // namespace

TEST(Thread, ExitCodeAndCooperativeKill)
{
    ReturningThread idle;
    EXPECT_THROW(idle.GetExitCode(), COSException); // never started
    EXPECT_FALSE(idle.IsRunning());

    ReturningThread thread;
    DWORD id = thread.Start();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(thread.GetThreadId(), id);
    EXPECT_EQ(thread.GetExitCode(), STILL_ACTIVE);
    EXPECT_TRUE(thread.IsRunning());
    thread.gate.Open();
    ASSERT_TRUE(thread.WaitForEnd(plat::sync::INFINITE));
    EXPECT_EQ(thread.GetExitCode(), 42u);
    EXPECT_FALSE(thread.IsRunning());

    // Kill wakes the thread's own waits and lets it end.
    SleepyThread sleepy;
    sleepy.Start();
    sleepy.Kill();
    EXPECT_FALSE(sleepy.IsRunning());
    EXPECT_EQ(sleepy.GetExitCode(), 5u);
    EXPECT_THROW(sleepy.Kill(), COSException); // the handle is gone
}

TEST(Thread, EndNoticeAndWakerOutliveNothing)
{
    std::atomic<int> notices{0};
    std::atomic<bool> endedAtNotice{false};
    auto thread = std::make_unique<ReturningThread>();
    thread->Start();
    thread->SetEndNotice([&] {
        endedAtNotice = thread->HasEnded();
        ++notices;
    });
    EXPECT_EQ(notices.load(), 0);
    thread->gate.Open();
    ASSERT_TRUE(Eventually([&] { return notices.load() == 1; }));
    EXPECT_TRUE(endedAtNotice.load());
    // Set after the end: called at once.
    thread->SetEndNotice([&] { ++notices; });
    EXPECT_EQ(notices.load(), 2);

    // A waker kept past its thread object does nothing (and touches nothing freed).
    std::function<void()> waker = thread->Waker();
    thread.reset();
    waker();
}

TEST(Thread, KillGivesUpOnAnUnresponsiveThread)
{
    ScopedLogCapture capture;
    plat::ManualClock clock;
    ReturningThread thread(clock);
    thread.SetKillTimeout(500);
    thread.Start();
    const std::uint64_t waits = clock.WaitsStarted();
    auto kill = std::async(std::launch::async, [&] { thread.Kill(); });
    // The time-out counts from the kill: the clock moves only once it waits.
    ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 1));
    EXPECT_EQ(kill.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.Advance(500 * plat::kTicksPerMillisecond);
    kill.get();
    EXPECT_EQ(thread.GetExitCode(), 1u);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(capture->Contains("did not stop within 500 milliseconds"));
    // The object stays usable by its thread until it ends (the destructor waits).
    thread.gate.Open();
    EXPECT_TRUE(thread.WaitForEnd(plat::sync::INFINITE));
    EXPECT_EQ(thread.GetExitCode(), 1u);
}

TEST_F(ManagerTest, EndedThreadIsReapedAsItEnds)
{
    std::atomic<int> runs{0};
    std::weak_ptr<WorkThread> weak;
    DWORD id;
    {
        auto thread = StartWork([&](WorkThread&) {
            ++runs;
            return false;
        });
        id = thread->GetThreadId();
        weak = thread;
    }
    // Only the manager holds it; the reaper lets go once it has ended, without
    // the clock moving.
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(manager.StopThread(static_cast<std::int32_t>(id)), CBackgroundThreadManagerImpl::kUnknownThread);
}

TEST_F(ManagerTest, ReaperLeavesAnObjectItsOwnerHolds)
{
    auto thread = StartWork([](WorkThread&) { return false; });
    ASSERT_TRUE(Eventually([&] {
        return manager.StopThread(static_cast<std::int32_t>(thread->GetThreadId())) ==
               CBackgroundThreadManagerImpl::kUnknownThread;
    }));
    EXPECT_EQ(thread->GetExitCode(), 0u);
    EXPECT_EQ(thread->GetName(), u"Work");
}

TEST_F(ManagerTest, StopThreadTable)
{
    ScopedLogCapture capture;
    // Unknown id: nothing to wait for.
    EXPECT_EQ(manager.StopThread(12345), CBackgroundThreadManagerImpl::kUnknownThread);

    // A thread that honours its running flag ends at once (its sleep is woken).
    auto polite = StartWork([](WorkThread& self) { return self.Sleep(3600 * 1000); });
    EXPECT_EQ(polite->Stop(), 0u);
    EXPECT_FALSE(polite->IsRunningFlagSet());

    // One that ignores it is given up after the stop time-out, with exit code 1.
    Gate gate;
    std::atomic<bool> inside{false};
    std::weak_ptr<WorkThread> weak;
    std::future<DWORD> stop;
    {
        auto stubborn = StartWork([&](WorkThread&) {
            inside = true;
            gate.Wait();
            return false;
        });
        weak = stubborn;
        ASSERT_TRUE(Eventually([&] { return inside.load(); }));
        const std::uint64_t waits = clock.WaitsStarted();
        stop = std::async(std::launch::async, [stubborn] { return stubborn->Stop(); });
        // The time-out counts from the stop request.
        ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 1));
        EXPECT_TRUE(stubborn->StopRequested());
    }
    clock.AdvanceSeconds(59);
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    clock.AdvanceSeconds(1);
    EXPECT_EQ(stop.get(), 1u);
    EXPECT_TRUE(capture->Contains("did not stop within 60000 milliseconds"));
    // Kept alive until it really ends, then reaped.
    EXPECT_FALSE(weak.expired());
    gate.Open();
    ASSERT_TRUE(Eventually([&] {
        auto t = weak.lock();
        return !t || t->HasEnded();
    }));
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST_F(ManagerTest, KillStopAllAndSelfStop)
{
    auto a = StartWork([](WorkThread& self) { return self.Sleep(3600 * 1000); });
    auto b = StartWork([](WorkThread& self) { return self.Sleep(3600 * 1000); });
    a->Kill();
    EXPECT_TRUE(a->HasEnded());
    EXPECT_EQ(manager.StopThread(static_cast<std::int32_t>(a->GetThreadId())),
              CBackgroundThreadManagerImpl::kUnknownThread);
    manager.StopAll();
    EXPECT_TRUE(b->HasEnded());

    // A thread that stops itself is not waited for, and ends after its DoWork.
    std::atomic<DWORD> fromInside{0};
    auto self = StartWork([&](WorkThread& me) {
        fromInside = me.Stop();
        return true;
    });
    ASSERT_TRUE(Eventually([&] { return self->HasEnded(); }));
    EXPECT_EQ(fromInside.load(), STILL_ACTIVE);
}

TEST(BackgroundThreadManager, ProcessWideInstanceIsShared)
{
    auto first = std::async(std::launch::async, [] { return &CBackgroundThreadManager::GetInstance(); });
    auto second = std::async(std::launch::async, [] { return &CBackgroundThreadManager::GetInstance(); });
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(&CBackgroundThreadManagerImpl::GetInstance(), &CBackgroundThreadManager::GetInstance());
    // The polling thread is made and started once; both are stopped at exit.
    CPollingTaskThread* polling = CPollingTaskThread::GetInstance();
    EXPECT_EQ(polling, CPollingTaskThread::GetInstance());
    EXPECT_TRUE(polling->IsRunning());
}

namespace {

class ClockTask : public IPollingTask {
public:
    ClockTask(std::u16string name, plat::ManualClock& clock, int takesMs, bool throws = false)
        : m_name(std::move(name)), m_clock(clock), m_takesMs(takesMs), m_throws(throws)
    {
    }
    std::u16string GetName() override { return m_name; }
    void DoPolling() override
    {
        ++runs;
        m_clock.Advance(static_cast<std::uint64_t>(m_takesMs) * plat::kTicksPerMillisecond);
        if (m_throws) throw std::runtime_error("poll failed");
    }
    std::atomic<int> runs{0};

private:
    std::u16string m_name;
    plat::ManualClock& m_clock;
    int m_takesMs;
    bool m_throws;
};

} // namespace

TEST_F(ManagerTest, PollingThreadRunsItsTasksEveryMinute)
{
    ScopedLogCapture capture;
    auto polling = std::make_shared<CPollingTaskThread>(&manager, clock);
    EXPECT_EQ(polling->GetName(), u"Polling Task Thread");
    EXPECT_THROW(polling->AddPollingTask(nullptr), CQuorlanException);
    EXPECT_TRUE(capture->Contains("Passed a NULL task pointer."));

    ClockTask slow(u"slow", clock, 100), thrower(u"thrower", clock, 0, true), quick(u"quick", clock, 99);
    polling->AddPollingTask(&slow);
    polling->AddPollingTask(&thrower);
    polling->AddPollingTask(&quick);
    const std::uint64_t waits = clock.WaitsStarted();
    polling->Start();
    ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 1));

    clock.AdvanceSeconds(59);
    EXPECT_EQ(quick.runs.load(), 0);
    clock.AdvanceSeconds(1);
    ASSERT_TRUE(Eventually([&] { return quick.runs.load() == 1; }));
    EXPECT_EQ(slow.runs.load(), 1);
    EXPECT_EQ(thrower.runs.load(), 1);
    EXPECT_TRUE(capture->Contains("Task \"slow\" took 100 milliseconds."));
    EXPECT_FALSE(capture->Contains("Task \"quick\" took"));
    EXPECT_TRUE(capture->Contains("There was an exception thrown by task \"thrower\"."));

    // The next pass comes a minute after the previous one ended; removed tasks
    // are left out.
    polling->RemovePollingTask(&slow);
    polling->RemovePollingTask(&slow);
    ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 2));
    clock.AdvanceSeconds(60);
    ASSERT_TRUE(Eventually([&] { return quick.runs.load() == 2; }));
    EXPECT_EQ(slow.runs.load(), 1);
    EXPECT_EQ(thrower.runs.load(), 2);
    EXPECT_EQ(polling->Stop(), 0u);
}
