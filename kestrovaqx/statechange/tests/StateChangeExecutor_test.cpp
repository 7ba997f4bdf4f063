#include "kestrovaqx/statechange/StateChangeExecutor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/power/WindowsPowerTransitions.h"
#include "kestrovaqx/statechange/AdaptiveModeFlag.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/HangGuard.h"
#include "platform/power/PowerActions.h"

namespace {

class RecordingRecorder final : public IConfigExceptionRecorder {
public:
    void SaveException(CExceptionRecord& record) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_codes.push_back(record.GetEventCause());
            m_descriptions.push_back(record.GetDescription());
        }
        saved.Increment();
    }
    std::vector<std::int32_t> Codes() const
    {
        std::lock_guard lock(m_mutex);
        return m_codes;
    }
    std::vector<std::u16string> Descriptions() const
    {
        std::lock_guard lock(m_mutex);
        return m_descriptions;
    }
    plat::AwaitableCounter saved;

private:
    mutable std::mutex m_mutex;
    std::vector<std::int32_t> m_codes;
    std::vector<std::u16string> m_descriptions;
};

class CountingFlag final : public IAdaptiveModeFlag {
public:
    void Set() override { ++sets; }
    void Clear() override { ++clears; }
    int sets = 0;
    int clears = 0;
};

// An agent whose script vetoes every change.
class VetoingAgent final : public ISessionStateChangeAgent {
public:
    explicit VetoingAgent(CSessionProxy& proxy) : m_proxy(proxy) {}
    std::uint32_t SessionId() const override { return 1; }
    HRESULT OnStateChange(IStateChangeInstance* instance) override
    {
        instance->put_Vetoed(VARIANT_TRUE);
        m_proxy.OnStateChangeComplete(1);
        return S_OK;
    }

private:
    CSessionProxy& m_proxy;
};

class StateChangeExecutorTest : public ::testing::Test {
protected:
    StateChangeExecutorTest()
    {
        plat::SetClock(&m_clock);
        SetAdaptiveModeFlag(&m_flag);
    }
    ~StateChangeExecutorTest() override
    {
        m_executor.OnServiceStop();
        SetAdaptiveModeFlag(nullptr);
        plat::SetPowerActionFailure("ExitWindowsEx", 0);
        plat::SetClock(nullptr);
    }
    static std::vector<std::string> Journal()
    {
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
        std::vector<std::string> actions;
        for (const auto& e : entries) actions.push_back(e.action);
        return actions;
    }

    testsupport::ScopedStateRoot m_root;
    testsupport::ScopedLogCapture m_log;
    plat::ManualClock m_clock;
    CountingFlag m_flag;
    CSessionProxy m_sessions{{&m_clock, std::chrono::minutes(10)}};
    CApplicationProtectionMgr m_protection{nullptr, &m_recorder};
    CWindowsPowerTransitions m_transitions;
    CVistaPowerSchemeUtils m_schemes{&m_clock};
    RecordingRecorder m_recorder;
    CStateChangeExecutor m_executor{{&m_sessions, &m_protection, &m_transitions, &m_schemes, &m_recorder, &m_clock}};
};

TEST_F(StateChangeExecutorTest, EachTargetReachesThePowerJournal)
{
    const struct {
        std::int32_t target;
        std::vector<std::string> journal;
    } cases[] = {
        // The keep-awake thread asks the system to stay awake, then (cancelled
        // here) lets it sleep.
        {0, {"ExecutionState", "ExecutionState"}}, {1, {"Suspend"}}, {2, {"Hibernate"}}, {3, {"PowerOff"}}, {7, {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        m_executor.ChangeState(c.target, false, false);
        m_schemes.CancelPreventSleep();
        EXPECT_EQ(Journal(), c.journal) << c.target;
    }
    EXPECT_TRUE(m_recorder.Codes().empty());
    EXPECT_EQ(m_flag.clears, 5);
    EXPECT_TRUE(m_log->Contains("Changing state to HIBERNATE"));
}

TEST_F(StateChangeExecutorTest, AVetoIsRecordedAndNothingHappens)
{
    m_sessions.AddSessionAgent(std::make_shared<VetoingAgent>(m_sessions));
    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    m_executor.ChangeState(3, false, false);
    EXPECT_TRUE(Journal().empty());
    EXPECT_EQ(m_recorder.Codes(), std::vector<std::int32_t>{ExcVetoedByScript});
    EXPECT_EQ(m_flag.clears, 0);
    EXPECT_EQ(m_clock.WaitsStarted(), 0u);
}

TEST_F(StateChangeExecutorTest, AFailedShutdownIsRecordedAndNotVerified)
{
    plat::SetPowerActionFailure("ExitWindowsEx", ERROR_ACCESS_DENIED);
    m_executor.ChangeState(3, true, true);
    EXPECT_EQ(m_recorder.Codes(), std::vector<std::int32_t>{ExcStateChangeError});
    // The code of the failed call itself.
    EXPECT_EQ(m_recorder.Descriptions().at(0).substr(0, 8), u"error 5 ");
    EXPECT_TRUE(m_log->Contains("CStateChangeMgr::ChangeState"));
    m_clock.AdvanceSeconds(CStateChangeExecutor::kVerifyShutdownSeconds);
    EXPECT_EQ(m_clock.WaitsStarted(), 0u);
    m_executor.OnServiceStop();
    EXPECT_EQ(m_recorder.Codes().size(), 1u);
}

TEST_F(StateChangeExecutorTest, AShutdownStillRunningAfterFiveMinutesIsRecorded)
{
    m_executor.ChangeState(3, false, false);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(1));
    m_clock.AdvanceSeconds(CStateChangeExecutor::kVerifyShutdownSeconds - 1);
    EXPECT_TRUE(m_recorder.Codes().empty());
    m_clock.AdvanceSeconds(1);
    ASSERT_TRUE(m_recorder.saved.AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_EQ(m_recorder.Codes(), std::vector<std::int32_t>{ExcStateChangeVetoed});
    EXPECT_TRUE(m_log->AwaitContains("System did not shutdown as expected."));
}

TEST_F(StateChangeExecutorTest, TheServiceStopEndsTheVerificationWithoutARecord)
{
    m_executor.ChangeState(3, false, false);
    m_executor.ChangeState(3, false, false);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(2));
    // A change to "on" keeps the machine awake for a while; the stop ends that too.
    m_executor.ChangeState(0, false, false);
    ASSERT_TRUE(m_schemes.SleepPreventer().IsPreventingSleep());
    m_executor.OnServiceStop();
    EXPECT_FALSE(m_schemes.SleepPreventer().IsPreventingSleep());
    const std::uint64_t waits = m_clock.WaitsStarted();
    m_clock.AdvanceSeconds(CStateChangeExecutor::kVerifyShutdownSeconds);
    // Stopped: a later shutdown starts no verification either.
    m_executor.ChangeState(3, false, false);
    EXPECT_EQ(m_clock.WaitsStarted(), waits);
    EXPECT_TRUE(m_recorder.Codes().empty());
}

} // namespace
