// The countdown dialog's model on a manual clock: what it shows, what its
// buttons answer, and how the countdown ends.
#include <gtest/gtest.h>

#include <atomic>

#include "kestrovasession/StateChangeDlgModel.h"

namespace {

using plat::kTicksPerMillisecond;

StateChangeDlgRequest Request(std::int32_t minutes = 1, std::int32_t skip = 1, std::int32_t maxDelay = 0,
                              std::int32_t mode = 0)
{
    StateChangeDlgRequest r;
    r.targetState = 1;
    r.message = u"Going to sleep";
    r.countdownMinutes = minutes;
    r.skipAllowed = skip;
    r.maxDelayHours = maxDelay;
    r.cancelOnUserInput = mode;
    return r;
}

void AdvanceMs(plat::ManualClock& clock, std::uint64_t ms) { clock.Advance(ms * kTicksPerMillisecond); }

TEST(StateChangeDlgModelTest, ACountdownOfZeroOrLessProceedsAtOnce)
{
    for (const std::int32_t minutes : {0, -1, -2147483647 - 1}) {
        plat::ManualClock clock;
        CStateChangeDlgModel model(Request(minutes), clock);
        model.Start();
        EXPECT_TRUE(model.Finished()) << minutes;
        EXPECT_EQ(model.Choice(), StateChangeChoice::Proceed) << minutes;
        EXPECT_EQ(model.Answer(), 0) << minutes;
    }
}

TEST(StateChangeDlgModelTest, TheButtonsFollowTheDelayTheSkipFlagAndTheMode)
{
    struct Case {
        std::int32_t skip, maxDelay, mode;
        bool nowVisible, delayVisible, delayEnabled, skipEnabled;
    };
    const Case cases[] = {
        {0, 0, 0, true, true, false, false},   // no delay, no skip
        {0, -1, 0, true, true, false, false},  // a negative delay is none
        {1, 3, 0, true, true, true, true},
        {0, 3, 1, false, false, true, true},   // the mode: Skip whatever the flag says, Now and Delay hidden
    };
    for (const Case& c : cases) {
        plat::ManualClock clock;
        CStateChangeDlgModel model(Request(5, c.skip, c.maxDelay, c.mode), clock);
        model.Start();
        SCOPED_TRACE(testing::Message() << c.skip << "/" << c.maxDelay << "/" << c.mode);
        EXPECT_EQ(model.NowVisible(), c.nowVisible);
        EXPECT_EQ(model.DelayVisible(), c.delayVisible);
        EXPECT_EQ(model.DelayEnabled(), c.delayEnabled);
        EXPECT_EQ(model.SkipEnabled(), c.skipEnabled);
        // A click on a button that is disabled or hidden changes nothing.
        if (!c.skipEnabled) model.Skip();
        if (!c.delayEnabled || !c.delayVisible) model.Delay();
        if (!c.nowVisible) model.Now();
        EXPECT_FALSE(model.Finished());
        EXPECT_FALSE(model.DelayOpen());
    }
}

TEST(StateChangeDlgModelTest, TheButtonsAnswerProceedSkipOrTheChosenHours)
{
    plat::ManualClock clock;
    {
        CStateChangeDlgModel model(Request(5, 1, 3), clock);
        model.Start();
        model.Now();
        EXPECT_TRUE(model.Finished());
        EXPECT_EQ(model.Answer(), 0);
    }
    {
        CStateChangeDlgModel model(Request(5, 1, 3), clock);
        model.Start();
        model.Skip();
        EXPECT_EQ(model.Choice(), StateChangeChoice::Skip);
        EXPECT_EQ(model.Answer(), -1);
    }
    {
        CStateChangeDlgModel model(Request(5, 1, 3), clock);
        model.Start();
        model.Delay();
        ASSERT_TRUE(model.DelayOpen());
        EXPECT_EQ(model.DelayEntries(), (std::vector<std::u16string>{u"1 Hour", u"2 Hours", u"3 Hours"}));
        // Cancel leaves the countdown open; OK with the second entry answers 2.
        model.DelayCancel();
        EXPECT_FALSE(model.DelayOpen());
        EXPECT_FALSE(model.Finished());
        model.Delay();
        model.DelayOk(1);
        EXPECT_EQ(model.Choice(), StateChangeChoice::Delay);
        EXPECT_EQ(model.Answer(), 2);
    }
    {
        // OK without a selection keeps the first hour; an index past the list too.
        for (const int selected : {-1, 3}) {
            CStateChangeDlgModel model(Request(5, 1, 3), clock);
            model.Start();
            model.Delay();
            model.DelayOk(selected);
            EXPECT_EQ(model.Answer(), 1) << selected;
        }
    }
}

TEST(StateChangeDlgModelTest, TheDelayListIsCutAt168Entries)
{
    plat::ManualClock clock;
    struct Case {
        std::int32_t maxDelay;
        std::size_t entries;
        bool cut;
    };
    for (const Case c : {Case{167, 167, false}, Case{168, 168, false}, Case{169, 168, true},
                         Case{2147483647, 168, true}}) {
        CStateChangeDlgModel model(Request(5, 1, c.maxDelay), clock);
        model.Start();
        const auto entries = model.DelayEntries();
        EXPECT_EQ(entries.size(), c.entries) << c.maxDelay;
        EXPECT_EQ(model.DelayListCut(), c.cut) << c.maxDelay;
        EXPECT_EQ(entries.back(), u"" + std::u16string(c.entries == 168 ? u"168 Hours" : u"167 Hours"));
        model.Delay();
        model.DelayOk(static_cast<int>(c.entries) - 1);
        EXPECT_EQ(model.Answer(), static_cast<std::int32_t>(c.entries));
    }
}

TEST(StateChangeDlgModelTest, TheTargetTextFollowsTheTableWithUnknownForTheRest)
{
    const struct {
        std::int32_t target, reboot;
        const char16_t* text;
    } cases[] = {{1, 0, u"Standby"}, {2, 0, u"Hibernate"}, {3, 1, u"Reboot"}, {3, 0, u"Off"},
                 {5, 0, u"unknown"}, {0, 0, u"unknown"},  {-1, 1, u"unknown"}, {1, 1, u"Standby"}};
    for (const auto& c : cases) EXPECT_EQ(CStateChangeDlgModel::TargetText(c.target, c.reboot), c.text) << c.target;
}

TEST(StateChangeDlgModelTest, TheRemainingTimeUsesSingularsForOne)
{
    const struct {
        std::uint64_t left;
        const char16_t* text;
    } cases[] = {{60000, u"1 minute, 0 seconds"},  {59999, u"0 minutes, 59 seconds"}, {61000, u"1 minute, 1 second"},
                 {121500, u"2 minutes, 1 second"}, {999, u"0 minutes, 0 seconds"},    {0, u"0 minutes, 0 seconds"}};
    for (const auto& c : cases) EXPECT_EQ(CStateChangeDlgModel::RemainingText(1000, 1000 + c.left), c.text) << c.left;
    // Past the end is none left, not a wrapped count.
    EXPECT_EQ(CStateChangeDlgModel::RemainingText(5000, 1000), u"0 minutes, 0 seconds");
}

TEST(StateChangeDlgModelTest, AOneMinuteCountdownRunsToProceedAfterSixtySeconds)
{
    plat::ManualClock clock;
    int awake = 0;
    CStateChangeDlgModel model(Request(1, 1, 0), clock, {}, [&] { ++awake; });
    model.Start();
    EXPECT_EQ(model.RemainingText(), u"1 minute, 0 seconds");
    EXPECT_EQ(model.ProgressRangeMs(), 60000u);
    EXPECT_EQ(model.ProgressMs(), 0u);
    const std::uint64_t start = clock.Monotonic() / kTicksPerMillisecond;
    EXPECT_EQ(model.NextDueMs(), start + 1000);

    model.Tick();
    AdvanceMs(clock, 400);
    model.Tick(); // within the same second: the machine is kept awake once
    EXPECT_EQ(awake, 1);
    AdvanceMs(clock, 600);
    model.Tick();
    EXPECT_EQ(awake, 2);
    EXPECT_EQ(model.RemainingText(), u"0 minutes, 59 seconds");
    EXPECT_EQ(model.ProgressMs(), 1000u);

    AdvanceMs(clock, 59000);
    model.Tick();
    EXPECT_FALSE(model.Finished()); // at the end, not yet past it
    EXPECT_EQ(model.RemainingText(), u"0 minutes, 0 seconds");
    EXPECT_EQ(model.NextDueMs(), start + 60001);
    AdvanceMs(clock, 1);
    model.Tick();
    EXPECT_TRUE(model.Finished());
    EXPECT_EQ(model.Answer(), 0);
    EXPECT_EQ(model.KeepAwakeCalls(), static_cast<std::uint64_t>(awake));
}

TEST(StateChangeDlgModelTest, ExpiryWhileTheDelayDialogIsOpenClosesBothAndProceeds)
{
    plat::ManualClock clock;
    CStateChangeDlgModel model(Request(1, 1, 4), clock);
    model.Start();
    model.Delay();
    ASSERT_TRUE(model.DelayOpen());
    AdvanceMs(clock, 60001);
    model.Tick();
    EXPECT_TRUE(model.Finished());
    EXPECT_FALSE(model.DelayOpen());
    EXPECT_EQ(model.Answer(), 0);
    // A late OK changes nothing.
    model.DelayOk(2);
    EXPECT_EQ(model.Answer(), 0);
}

TEST(StateChangeDlgModelTest, InputInTheModeSkipsAndOutsideItDoesNot)
{
    for (const std::int32_t mode : {0, 1}) {
        plat::ManualClock clock;
        std::atomic<std::uint32_t> input{4000};
        CStateChangeDlgModel model(Request(2, 0, 0, mode), clock, [&](std::uint32_t* tick) {
            *tick = input.load();
            return true;
        });
        model.Start();
        AdvanceMs(clock, 1000);
        model.Tick();
        EXPECT_FALSE(model.Finished()) << mode; // no input yet
        input = 3000; // a changed tick counts, even one that went back (it wrapped)
        AdvanceMs(clock, 1000);
        model.Tick();
        EXPECT_EQ(model.Finished(), mode != 0);
        if (mode != 0) {
            EXPECT_EQ(model.Answer(), -1);
        }
    }
}

TEST(StateChangeDlgModelTest, TicksPast32BitsKeepCounting)
{
    plat::ManualClock clock;
    // 30 s before the monotonic count passes 2^32 milliseconds.
    const std::uint64_t nowMs = clock.Monotonic() / kTicksPerMillisecond;
    AdvanceMs(clock, (std::uint64_t{1} << 32) - 30000 - nowMs);
    CStateChangeDlgModel model(Request(1), clock);
    model.Start();
    AdvanceMs(clock, 40000);
    model.Tick();
    EXPECT_FALSE(model.Finished());
    EXPECT_EQ(model.RemainingText(), u"0 minutes, 20 seconds");
    EXPECT_EQ(model.ProgressMs(), 40000u);
    AdvanceMs(clock, 20001);
    model.Tick();
    EXPECT_TRUE(model.Finished());
    EXPECT_EQ(model.Answer(), 0);
}

TEST(StateChangeDlgModelTest, AnAbandonedDialogEndsAndAnEmptyMessageIsShownEmpty)
{
    plat::ManualClock clock;
    StateChangeDlgRequest request = Request(5);
    request.message.clear();
    CStateChangeDlgModel model(request, clock);
    model.Start();
    EXPECT_EQ(model.Message(), u"");
    model.Abandon();
    EXPECT_TRUE(model.Finished());
    EXPECT_TRUE(model.Abandoned());
    model.Skip();
    EXPECT_EQ(model.Answer(), 0);
}

} // namespace
