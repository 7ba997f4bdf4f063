#include <gtest/gtest.h>

#include "common/Scheduler.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/communication/tests/ProxyRig.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/power/WindowsPowerTransitions.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"
#include "pelluvin/messages/PowerMsgs.h"
#include "platform/base/Clock.h"
#include "platform/power/PowerActions.h"

namespace {

using namespace std::chrono_literals;

class NoRecords final : public IConfigExceptionRecorder {
public:
    void SaveException(CExceptionRecord&) override {}
};

// The server's power orders reach a state-change manager with no user session:
// the change proceeds unasked and lands in the power journal.
class PowerOrders : public commtest::ProxyRig<> {
protected:
    void SetUp() override
    {
        commtest::ProxyRig<>::SetUp();
        plat::SetClock(&clock);
        scheduler.Init(plat::Utf8ToUtf16(root.Join("install")));
        manager.Init(&scheduler, nullptr);
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        comm->SetStateChangeMgr(&manager);
    }
    void TearDown() override
    {
        manager.OnServiceStop(false);
        scheduler.Shutdown();
        commtest::ProxyRig<>::TearDown();
        plat::SetClock(nullptr);
    }

    static std::vector<std::string> Journal()
    {
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
        std::vector<std::string> actions;
        for (const auto& e : entries)
            if (e.action != "ExecutionState") actions.push_back(e.action);
        return actions;
    }

    testsupport::ScopedTimeZone tz{"UTC0"};
    plat::ManualClock clock;
    CScheduler scheduler{clock};
    NoRecords records;
    CSessionProxy sessions{{&clock, std::chrono::minutes(10)}};
    CWindowsPowerTransitions transitions;
    CVistaPowerSchemeUtils schemes{&clock};
    CStateChangeMgr manager{{&sessions, nullptr, &transitions, &schemes, &records, &clock,
                             [] { return std::u16string(u"PC\\console"); },
                             [] { return CStateChangeMgr::WakeSettings{}; }, 10min, {}}};
};

TEST_F(PowerOrders, ShutdownAndSuspendReachTheStateChangeManager)
{
    CShutdownMsg shutdown;
    shutdown.Order = {u"Going down for maintenance", 1, 0, 0};
    Deliver(shutdown);
    EXPECT_TRUE(capture->Contains("Shutting down on command from server"));
    CSuspendMsg suspend;
    suspend.Order = {u"Night", 0};
    Deliver(suspend);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"PowerOff", "Suspend"}));
    EXPECT_TRUE(comm->Proxy().IsConnected());
}

} // namespace
