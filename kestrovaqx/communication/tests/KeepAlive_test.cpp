#include <gtest/gtest.h>

#include <algorithm>

#include "common/BaseTask.h"
#include "common/Scheduler.h"
#include "kestrovaqx/communication/tests/ProxyRig.h"
#include "platform/base/Clock.h"

namespace {

class KeepAlive : public commtest::ProxyRig<> {
protected:
    void SetUp() override
    {
        commtest::ProxyRig<>::SetUp();
        scheduler.Init(u"/opt/kestrova");
        comm->SetScheduler(&scheduler);
    }
    // The task lives in the communication object: the scheduler ends first.
    void TearDown() override
    {
        scheduler.Shutdown();
        commtest::ProxyRig<>::TearDown();
    }

    std::size_t Pings() const
    {
        const auto types = server.ReceivedTypes();
        return static_cast<std::size_t>(std::count(types.begin(), types.end(), 43));
    }
    void Advance(std::int64_t seconds)
    {
        clock.AdvanceSeconds(seconds);
        ASSERT_TRUE(scheduler.AwaitIdle());
    }

    plat::ManualClock clock;
    CScheduler scheduler{clock};
};

TEST_F(KeepAlive, TheFirstNoticeAddsOneTaskAndLaterOnesReTimeIt)
{
    comm->OnKeepAliveSettingsChange(60);
    const std::int32_t id = comm->GetKeepAliveTaskId();
    ASSERT_NE(id, 0);
    ASSERT_TRUE(scheduler.GetTask(id));
    EXPECT_EQ(scheduler.GetTask(id)->GetName(), u"KeepAliveTask");
    Advance(59);
    EXPECT_EQ(Pings(), 0u);
    Advance(1);
    ASSERT_TRUE(server.AwaitFrames(1));
    EXPECT_TRUE(capture->Contains("Executing keep alive task."));

    // Re-timed: one ping at once, then every 30 seconds; still the one task.
    comm->OnKeepAliveSettingsChange(30);
    EXPECT_EQ(comm->GetKeepAliveTaskId(), id);
    EXPECT_FALSE(scheduler.IsTaskRegistered(id + 1));
    ASSERT_TRUE(server.AwaitFrames(2));
    Advance(30);
    ASSERT_TRUE(server.AwaitFrames(3));
    EXPECT_EQ(Pings(), 3u);
}

TEST_F(KeepAlive, NoIntervalLeavesTheTaskUnarmed)
{
    for (std::int32_t interval : {0, -5}) {
        comm->OnKeepAliveSettingsChange(interval);
        Advance(24 * 3600);
        EXPECT_EQ(Pings(), 0u) << interval;
    }
    EXPECT_NE(comm->GetKeepAliveTaskId(), 0);
}

TEST_F(KeepAlive, AnIntervalTakenAwayStopsThePingsAtOnce)
{
    comm->OnKeepAliveSettingsChange(60);
    Advance(60);
    ASSERT_TRUE(server.AwaitFrames(1));
    comm->OnKeepAliveSettingsChange(0);
    Advance(24 * 3600);
    EXPECT_EQ(Pings(), 1u);
}

// The task runs this object: once stopped, the scheduler holds none, and a later
// notice (the configuration manager keeps its listeners) adds none.
TEST_F(KeepAlive, TheStopTakesTheTaskAwayForGood)
{
    comm->OnKeepAliveSettingsChange(60);
    const std::int32_t id = comm->GetKeepAliveTaskId();
    ASSERT_NE(id, 0);
    comm->Stop();
    EXPECT_FALSE(scheduler.IsTaskRegistered(id));
    EXPECT_EQ(scheduler.GetTask(id), nullptr);
    comm->OnKeepAliveSettingsChange(30);
    EXPECT_EQ(comm->GetKeepAliveTaskId(), 0);
    EXPECT_FALSE(scheduler.IsTaskRegistered(id + 1));
}

TEST_F(KeepAlive, APingWhileDisconnectedFailsAndReturnsTen)
{
    comm->Proxy().Disconnect();
    EXPECT_EQ(comm->Proxy().Ping(), 10);
    EXPECT_TRUE(capture->Contains("Could not send Ping message to server, conn=0, error="));

    // The task's run logs the same failure and leaves the client disconnected.
    capture->Clear();
    comm->OnKeepAliveSettingsChange(60);
    Advance(60);
    EXPECT_TRUE(capture->Contains("Executing keep alive task."));
    EXPECT_TRUE(capture->Contains("Could not send Ping message to server"));
    EXPECT_FALSE(comm->Proxy().IsConnected());
    EXPECT_EQ(Pings(), 0u);
}

} // namespace
