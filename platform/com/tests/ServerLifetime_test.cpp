#include <gtest/gtest.h>

#include <optional>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/HangGuard.h"
#include "platform/com/ServerLifetime.h"

namespace {

using std::chrono::seconds;

constexpr std::uint64_t kTicksPerMs = plat::kTicksPerMillisecond;

struct MonitoredServer {
    plat::ManualClock clock;
    plat::AwaitableCounter quits; // outlives the monitor, which the lifetime joins
    plat::CServerLifetime lifetime{clock};

    MonitoredServer()
    {
        lifetime.Lock(); // the module's own
        EXPECT_TRUE(lifetime.StartMonitor([this] { quits.Increment(); }));
    }
    // Unlocks and returns once the monitor sleeps on the time-out.
    void UnlockAndAwaitTimeoutWait()
    {
        const std::uint64_t waits = clock.WaitsStarted();
        lifetime.Unlock();
        ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 1));
    }
    // Moves the clock short of the deadline: the monitor looks at the new time
    // and waits on (it checks again, which an ended monitor never does).
    void AdvanceShort(std::uint64_t ticks)
    {
        clock.Advance(ticks);
        const std::uint64_t checks = lifetime.TimeoutChecks().Value();
        EXPECT_TRUE(lifetime.TimeoutChecks().AwaitAtLeast(checks + 2, plat::testing::kHangGuard));
    }
};

TEST(ServerLifetime, IdleActionAfterTheTimeOutAndNotATickBefore)
{
    struct Case {
        const char* what;
        std::optional<DWORD> timeout;
        std::uint64_t expectedMs;
    } cases[] = {
        {"the starting time-out", std::nullopt, 5000},
        {"a server registered with its caller", 10000, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MonitoredServer m;
        if (c.timeout) m.lifetime.SetTimeout(*c.timeout);
        m.lifetime.Lock(); // an object
        m.lifetime.Unlock();
        EXPECT_EQ(m.lifetime.LockCount(), 1);
        m.UnlockAndAwaitTimeoutWait();
        m.AdvanceShort(c.expectedMs * kTicksPerMs - 1);
        EXPECT_EQ(m.quits.Value(), 0u);
        EXPECT_FALSE(m.lifetime.IdleActionRan());
        m.clock.Advance(1);
        ASSERT_TRUE(m.quits.AwaitAtLeast(1, plat::testing::kHangGuard));
        EXPECT_TRUE(m.lifetime.IdleActionRan());
        // Once only: the monitor has ended.
        m.lifetime.StopMonitor();
        EXPECT_EQ(m.quits.Value(), 1u);
    }
}

TEST(ServerLifetime, ActivityDuringTheWaitCancelsOrRestartsIt)
{
    struct Case {
        const char* what;
        bool unlockAgainAtOnce; // a lock and unlock inside the wait
    } cases[] = {
        {"a new object that stays", false},
        {"an object made and gone", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MonitoredServer m;
        m.UnlockAndAwaitTimeoutWait();
        m.AdvanceShort(4000 * kTicksPerMs);
        const std::uint64_t waits = m.clock.WaitsStarted();
        m.lifetime.Lock();
        if (c.unlockAgainAtOnce) {
            m.lifetime.Unlock();
            // A fresh wait of the whole time-out from now.
            ASSERT_TRUE(m.clock.AwaitWaitsStarted(waits + 1));
        } else {
            m.clock.Advance(5000 * kTicksPerMs); // past the first deadline, with the lock held
            EXPECT_EQ(m.quits.Value(), 0u);
            m.UnlockAndAwaitTimeoutWait();
        }
        m.AdvanceShort(5000 * kTicksPerMs - 1);
        EXPECT_EQ(m.quits.Value(), 0u);
        m.clock.Advance(1);
        ASSERT_TRUE(m.quits.AwaitAtLeast(1, plat::testing::kHangGuard));
    }
}

TEST(ServerLifetime, StoppedMonitorNeverRunsTheAction)
{
    MonitoredServer m;
    m.UnlockAndAwaitTimeoutWait();
    m.lifetime.StopMonitor();
    m.clock.Advance(60000 * kTicksPerMs);
    EXPECT_EQ(m.quits.Value(), 0u);
    EXPECT_FALSE(m.lifetime.IdleActionRan());
    // An unbalanced unlock leaves the count at 0, not below.
    EXPECT_EQ(m.lifetime.Unlock(), 0);
}

TEST(ServerLifetime, ObjectUnlocksTheLifetimeItLocked)
{
    auto first = std::make_shared<plat::CServerLifetime>();
    auto second = std::make_shared<plat::CServerLifetime>();
    plat::SetServerLifetime(first);
    auto object = std::make_unique<plat::CServerLock>();
    EXPECT_EQ(first->LockCount(), 1);
    plat::SetServerLifetime(second);
    object.reset();
    EXPECT_EQ(first->LockCount(), 0);
    EXPECT_EQ(second->LockCount(), 0);
    plat::SetServerLifetime(nullptr);
    plat::CServerLock unserved; // nothing to lock
    EXPECT_EQ(plat::CurrentServerLifetime(), nullptr);
}

} // namespace
