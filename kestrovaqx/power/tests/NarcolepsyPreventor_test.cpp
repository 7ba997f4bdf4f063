#include "kestrovaqx/power/NarcolepsyPreventor.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/PowerSettingGuids.h"
#include "platform/power/PowerStatus.h"

using testsupport::ScopedLogCapture;

namespace {

constexpr std::uint64_t kStep = 30;

class NarcolepsyPreventorTest : public ::testing::Test {
protected:
    NarcolepsyPreventorTest()
    {
        plat::PowerStatusOverride mains;
        mains.status.ACLineStatus = AC_LINE_ONLINE;
        plat::SetPowerStatusOverride(mains);
    }
    ~NarcolepsyPreventorTest() override
    {
        m_preventor.reset();
        plat::PowerClearInjectedFailures();
        plat::SetPowerActionFailure("SetThreadExecutionState", 0);
        plat::SetPowerStatusOverride(std::nullopt);
    }

    // The active scheme's standby time-out on mains power.
    static void SetStandbyAfter(std::int32_t seconds)
    {
        GUID active;
        ASSERT_EQ(plat::PowerGetActiveScheme(&active), ERROR_SUCCESS);
        ASSERT_EQ(plat::PowerWriteACValueIndex(&active, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT,
                                               static_cast<DWORD>(seconds)),
                  ERROR_SUCCESS);
    }
    static std::size_t KeepAwakeCalls()
    {
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
        std::size_t calls = 0;
        for (const auto& e : entries) {
            EXPECT_EQ(e.detail, "0x00000001") << "ES_SYSTEM_REQUIRED alone";
            calls += e.action == "ExecutionState";
        }
        return calls;
    }
    bool AwaitEnd() const { return m_preventor->RunsEnded().AwaitAtLeast(1, plat::testing::kHangGuard); }

    testsupport::ScopedStateRoot m_root;
    ScopedLogCapture m_log;
    plat::ManualClock m_clock;
    std::optional<CNarcolepsyPreventor> m_preventor{std::in_place, &m_clock};
};

TEST_F(NarcolepsyPreventorTest, TheRunLastsAsTheSchemeSaysInItsFirstThreeMinutes)
{
    const struct {
        const char* what;
        std::int32_t standbyAfter;
        std::optional<std::pair<std::uint64_t, std::int32_t>> change; // at seconds, new time-out
        std::uint64_t endSeconds;
        const char* lengthLine;
    } cases[] = {
        {"never: the given 30 minutes", 0, std::nullopt, 1800, "updated to 1800 seconds."},
        {"20 seconds: one call", 20, std::nullopt, 30, "updated to 20 seconds."},
        {"a growth at 100 s is seen", 600, std::pair<std::uint64_t, std::int32_t>{100, 1200}, 1200,
         "updated to 1200 seconds."},
        {"a growth after 180 s is not", 600, std::pair<std::uint64_t, std::int32_t>{200, 1200}, 600,
         "updated to 600 seconds."},
        {"a shrink does not shorten the run", 600, std::pair<std::uint64_t, std::int32_t>{40, 60}, 600,
         "updated to 600 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_preventor.emplace(&m_clock);
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        m_log->Clear();
        SetStandbyAfter(c.standbyAfter);
        const std::uint64_t start = m_clock.Monotonic();
        const std::uint64_t waitsBefore = m_clock.WaitsStarted();

        m_preventor->Start(30);
        const std::uint64_t steps = c.endSeconds / kStep;
        for (std::uint64_t step = 1; step <= steps; ++step) {
            ASSERT_TRUE(m_clock.AwaitWaitsStarted(waitsBefore + step)) << "ended before wait " << step;
            const std::uint64_t from = (step - 1) * kStep;
            if (c.change && c.change->first > from && c.change->first <= from + kStep) {
                m_clock.AdvanceSeconds(c.change->first - from);
                SetStandbyAfter(c.change->second);
                m_clock.AdvanceSeconds(from + kStep - c.change->first);
            } else {
                m_clock.AdvanceSeconds(kStep);
            }
        }
        ASSERT_TRUE(AwaitEnd());
        EXPECT_FALSE(m_preventor->IsRunning());
        EXPECT_EQ(m_clock.WaitsStarted() - waitsBefore, steps) << "no wait after the end";
        EXPECT_EQ(m_clock.Monotonic() - start, c.endSeconds * plat::kTicksPerSecond);
        EXPECT_EQ(KeepAwakeCalls(), steps);
        EXPECT_TRUE(m_log->Contains(c.lengthLine));
    }
}

TEST_F(NarcolepsyPreventorTest, ASecondStartWhileOneRunsChangesNothingAndAStopJoinsAtOnce)
{
    SetStandbyAfter(0);
    m_preventor->Start(30);
    m_preventor->Start(5);
    EXPECT_TRUE(m_log->Contains("Not spawing a narcolepsy prevention thread since one is already active."));
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(1));
    EXPECT_EQ(m_clock.Waiting(), 1u) << "one thread";
    EXPECT_EQ(KeepAwakeCalls(), 1u);
    EXPECT_TRUE(m_preventor->IsRunning());

    m_clock.AdvanceSeconds(kStep);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(2));
    EXPECT_TRUE(m_log->Contains("updated to 1800 seconds.")) << "the first Start's minutes";

    m_preventor->Cancel(); // the clock stands still: only the stop can end the wait
    EXPECT_FALSE(m_preventor->IsRunning());
    EXPECT_EQ(m_preventor->RunsEnded().Value(), 1u);
    EXPECT_EQ(m_clock.Waiting(), 0u);

    // After a stop a new run can start; the destructor stops it the same way.
    m_preventor->Start(30);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(3));
    m_preventor.reset();
    EXPECT_EQ(m_clock.Waiting(), 0u);
}

TEST_F(NarcolepsyPreventorTest, FailuresEndOrShortenNothingButTheFailingStep)
{
    // An unreadable scheme is logged; the run keeps the length it has.
    SetStandbyAfter(90);
    m_preventor->Start(30);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(1));
    m_clock.AdvanceSeconds(kStep);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(2));
    plat::PowerInjectFailure({"PowerGetActiveScheme", ERROR_ACCESS_DENIED, std::nullopt, -1, std::nullopt});
    m_clock.AdvanceSeconds(kStep);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(3)) << "the run goes on after a failed read";
    EXPECT_TRUE(m_log->Contains("PowerGetActiveScheme"));
    m_clock.AdvanceSeconds(kStep);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(KeepAwakeCalls(), 3u);

    // A refused keep-awake call ends the run at once, and a new one can start.
    plat::PowerClearInjectedFailures();
    plat::SetPowerActionFailure("SetThreadExecutionState", ERROR_ACCESS_DENIED);
    m_preventor->Start(30);
    ASSERT_TRUE(m_preventor->RunsEnded().AwaitAtLeast(2, plat::testing::kHangGuard));
    EXPECT_TRUE(m_log->Contains("Call to SetThreadExecutionState failed."));
    EXPECT_EQ(m_clock.WaitsStarted(), 3u);
    EXPECT_FALSE(m_preventor->IsRunning());
}

TEST_F(NarcolepsyPreventorTest, TheGivenMinutesAreClampedTo32BitSeconds)
{
    SetStandbyAfter(0);
    m_preventor->Start(0xFFFFFFFFu);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(1));
    m_clock.AdvanceSeconds(kStep);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(2));
    EXPECT_TRUE(m_log->Contains("updated to 4294967295 seconds."));
}

} // namespace
