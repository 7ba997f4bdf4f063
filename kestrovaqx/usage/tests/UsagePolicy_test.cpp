#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "kestrovaqx/statechange/AdaptiveModeFlag.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "UsageTestSupport.h"

using usagetest::LocalFileTime;
using usagetest::Day;

namespace {

constexpr const char* kReset = "Adaptive Profile Data Reset.";

class UsagePolicyTest : public usagetest::UsageFixture {
protected:
    std::string PartialText(const char* date, int minute, const UsageVec& usage)
    {
        return std::string(date) + "\r\n" + std::to_string(minute) + "\r\n" + ToText(usage) + "\r\n";
    }
};

} // namespace

TEST_F(UsagePolicyTest, TenNoticesInOneMinuteCountOnce)
{
    auto policy = MakePolicy();
    policy->Startup();
    EXPECT_EQ(m_monitor.Count(), 1u);
    EXPECT_EQ(m_changerStarts, 1);
    EXPECT_EQ(GetAdaptiveModeFlag(), policy.get());
    // Start-up took the present minute as counted.
    m_monitor.Notify(10);
    EXPECT_EQ(policy->GetCurrentUsage(), UsageVec{});

    m_clock.AdvanceSeconds(60); // 10:01:30, slot 40
    m_monitor.Notify(10);
    EXPECT_EQ(policy->GetCurrentUsage(), Day({{40, 1}}));
    EXPECT_EQ(Read("partial.txt"), PartialText("2026 3 10", 601, Day({{40, 1}})));
    m_clock.AdvanceSeconds(14 * 60); // 10:15:30, slot 41
    m_monitor.Notify();
    EXPECT_EQ(policy->GetCurrentUsage(), Day({{40, 1}, {41, 1}}));
    EXPECT_FALSE(Exists("usage.txt"));

    policy->Shutdown();
    EXPECT_EQ(m_monitor.Count(), 0u);
    EXPECT_EQ(GetAdaptiveModeFlag(), nullptr);
}

TEST_F(UsagePolicyTest, FirstNoticeOfANewDateClosesTheOldDay)
{
    struct Case {
        const char* what;
        FILETIME before;
        FILETIME after;
        int afterSlot;
    } cases[] = {
        {"midnight", LocalFileTime(2026, 3, 10, 23, 59, 10), LocalFileTime(2026, 3, 11, 0, 0, 5), 0},
        // The same day of the month and the same minute, a month on.
        {"a month later", LocalFileTime(2026, 3, 10, 10, 1, 0), LocalFileTime(2026, 4, 10, 10, 1, 0), 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(DataFile("usage.txt"));
        std::filesystem::remove(DataFile("partial.txt"));
        m_clock.SetNow(LocalFileTime(2026, 3, 10, 8, 0));
        auto policy = MakePolicy();
        policy->Startup();
        m_clock.SetNow(c.before);
        m_monitor.Notify();
        const UsageVec oldDay = policy->GetCurrentUsage();
        ASSERT_NE(oldDay, UsageVec{});

        m_clock.SetNow(c.after);
        m_monitor.Notify();
        EXPECT_EQ(History(), std::vector<UsageVec>{oldDay});
        EXPECT_EQ(policy->GetCurrentUsage(), Day({{c.afterSlot, 1}}));
        EXPECT_EQ(policy->GetPredictedUsage(), oldDay) << "the model is rebuilt with the closed day";
        policy->Shutdown();
    }
}

TEST_F(UsagePolicyTest, RestartContinuesTodayOrClosesAnEarlierDay)
{
    const UsageVec counted = Day({{36, 4}, {37, 15}});
    struct Case {
        const char* what;
        FILETIME restart;
        std::vector<UsageVec> history;
        UsageVec current;
        int savedDay;
    } cases[] = {
        {"same day", LocalFileTime(2026, 3, 10, 18, 0), {}, counted, 10},
        {"next day", LocalFileTime(2026, 3, 11, 8, 0), {counted}, UsageVec{}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(DataFile("usage.txt"));
        Write("partial.txt", PartialText("2026 3 10", 570, counted));
        m_clock.SetNow(c.restart);
        auto policy = MakePolicy();
        policy->Startup();
        EXPECT_EQ(policy->GetCurrentUsage(), c.current);
        EXPECT_EQ(History(), c.history);
        policy->Shutdown();
        EXPECT_EQ(ParsePartialUsage(Read("partial.txt")).day, c.savedDay);
    }
}

// A crash after the start-up's roll-over (the files as they were at that moment)
// never closes the same day again, however often it happens.
TEST_F(UsagePolicyTest, CrashesAfterTheRollOverDoNotAppendTheDayAgain)
{
    const UsageVec counted = Day({{36, 4}});
    Write("partial.txt", PartialText("2026 3 10", 570, counted));
    m_clock.SetNow(LocalFileTime(2026, 3, 11, 8, 0));
    for (int crash = 0; crash < 3; ++crash) {
        auto policy = MakePolicy();
        policy->Startup();
        const std::string partial = Read("partial.txt");
        const std::string usage = Read("usage.txt");
        policy->Shutdown();
        Write("partial.txt", partial);
        Write("usage.txt", usage);
        m_clock.AdvanceSeconds(60);
    }
    EXPECT_EQ(History(), std::vector<UsageVec>{counted});
    EXPECT_EQ(ParsePartialUsage(Read("partial.txt")).day, 11);
}

// A roll-over cut short between its steps is redone or finished at the next
// start, so the day is in the history exactly once.
TEST_F(UsagePolicyTest, AnInterruptedRollOverIsRedoneOrFinished)
{
    const UsageVec older = Day({{10, 1}});
    const UsageVec counted = Day({{36, 4}});
    const std::string next = DataFile("usage.txt.next-2026-03-10");
    struct Case {
        const char* what;
        const char* partialDate;
        UsageVec partialUsage;
    } cases[] = {
        {"before partial.txt was replaced", "2026 3 10", counted},
        {"before the rename", "2026 3 11", UsageVec{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("usage.txt", ToText(older));
        Write("usage.txt.next-2026-03-10", ToText(older) + ToText(counted));
        Write("partial.txt", PartialText(c.partialDate, 570, c.partialUsage));
        m_clock.SetNow(LocalFileTime(2026, 3, 11, 9, 0));
        auto policy = MakePolicy();
        policy->Startup();
        EXPECT_EQ(History(), (std::vector<UsageVec>{older, counted}));
        EXPECT_FALSE(std::filesystem::exists(next));
        policy->Shutdown();
    }
}

TEST_F(UsagePolicyTest, MalformedFilesAreResetAndCountingStartsFromZero)
{
    const std::string good = ToText(Day({{40, 3}}));
    const std::string bad[] = {
        good.substr(0, good.size() - 1),       // the record lacks its "}"
        "garbage",                             // no "{"
        "{1 2 3}",                             // too few values
        "{70000" + good.substr(2),             // over 16 bits
    };
    for (const std::string& record : bad) {
        SCOPED_TRACE(record.substr(0, 20));
        m_log->Clear();
        Write("partial.txt", "2026 3 10\r\n570\r\n" + record + "\r\n");
        auto policy = MakePolicy();
        ASSERT_NO_THROW(policy->Startup());
        EXPECT_TRUE(m_log->Contains(kReset));
        EXPECT_EQ(policy->GetCurrentUsage(), UsageVec{});
        EXPECT_FALSE(Exists("partial.txt"));
        m_clock.AdvanceSeconds(60);
        m_monitor.Notify();
        EXPECT_EQ(policy->GetCurrentUsage(), Day({{40, 1}}));
        policy->Shutdown();

        // The history keeps the records before the fault, and so does the file.
        m_log->Clear();
        Write("usage.txt", good + "\r\n" + good + "\r\n" + good + "\r\n" + record);
        auto again = MakePolicy();
        again->ComputeModel();
        EXPECT_FALSE(m_log->Contains(kReset));
        EXPECT_TRUE(m_log->Contains("Data/usage.txt is damaged at line 4 (Bad input format"))
            << ::testing::PrintToString(m_log->Messages());
        EXPECT_TRUE(m_log->Contains("the 3 records before it are kept"));
        EXPECT_EQ(Read("usage.txt"), good + good + good);
        EXPECT_EQ(again->GetPredictedUsage(), Day({{40, 3}}));
        // Nothing good to keep: the file goes.
        m_log->Clear();
        Write("usage.txt", record);
        again->ComputeModel();
        EXPECT_TRUE(m_log->Contains(kReset));
        EXPECT_TRUE(m_log->Contains("Data/usage.txt is damaged at line 1 ("));
        EXPECT_FALSE(Exists("usage.txt"));
        std::filesystem::remove(DataFile("partial.txt"));
    }
}

TEST_F(UsagePolicyTest, HostileFilesAreNeitherFollowedNorReplaced)
{
    const std::uint64_t partialCap = DefaultStreamProvider::kMaxPartialBytes;
    const std::uint64_t usageCap = DefaultStreamProvider::kMaxUsageBytes;
    for (plat::testing::Hostile kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(kind));
        plat::testing::HostileFiles hostile;
        hostile.Put(DataFile("partial.txt"), kind, partialCap);
        hostile.Put(DataFile("usage.txt"), kind, usageCap);
        m_clock.SetNow(LocalFileTime(2026, 3, 10, 10, 0, 30));
        auto policy = MakePolicy();
        ASSERT_NO_THROW(policy->Startup());
        EXPECT_EQ(policy->GetCurrentUsage(), UsageVec{});
        m_clock.SetNow(LocalFileTime(2026, 3, 11, 10, 0, 30));
        ASSERT_NO_THROW(m_monitor.Notify());
        policy->Shutdown();
        EXPECT_TRUE(hostile.OutsideUntouched());
        if (kind != plat::testing::Hostile::OverCap) {
            // A day that cannot be saved is not kept quiet.
            EXPECT_TRUE(m_log->Contains("Data/partial.txt ("))
                << ::testing::PrintToString(m_log->Messages());
            EXPECT_TRUE(m_log->Contains("The day's usage could not be saved in "))
                << ::testing::PrintToString(m_log->Messages());
            EXPECT_TRUE(hostile.StillThere(DataFile("partial.txt"), kind));
            EXPECT_TRUE(hostile.StillThere(DataFile("usage.txt"), kind));
        }
        std::filesystem::remove_all(DataFile("partial.txt"));
        std::filesystem::remove_all(DataFile("usage.txt"));
    }
}

TEST_F(UsagePolicyTest, AdaptiveOffReadsAndWritesNoFile)
{
    SetRegistryDWORD(m_service, u"EnableAdaptiveProfiles", 0);
    Write("partial.txt", "2026 3 9\r\n10\r\n" + ToText(Day({{0, 1}})) + "\r\n");
    const auto stamp = std::filesystem::last_write_time(DataFile("partial.txt"));
    auto policy = MakePolicy();
    policy->Startup();
    EXPECT_FALSE(policy->IsStarted());
    EXPECT_EQ(m_monitor.Count(), 0u);
    EXPECT_EQ(m_changerStarts, 0);
    EXPECT_EQ(GetAdaptiveModeFlag(), nullptr);
    policy->AddActivity();
    policy->Shutdown();
    EXPECT_FALSE(Exists("usage.txt"));
    EXPECT_EQ(std::filesystem::last_write_time(DataFile("partial.txt")), stamp);
    EXPECT_EQ(GetRegistryDWORD(m_service, u"AdaptiveThreshold", -1), -1);
}

TEST_F(UsagePolicyTest, ShutdownDuringANoticeDoesNotDeadlock)
{
    auto policy = MakePolicy();
    policy->Startup();
    m_clock.AdvanceSeconds(60);
    // The removal waits for a notice that needs the policy's lock.
    m_monitor.noticeDuringRemoval = true;
    policy->Shutdown();
    EXPECT_EQ(m_monitor.Delivered(), 1);
    EXPECT_EQ(m_monitor.Count(), 0u);
    // The day was saved before the listener went; the late notice is not counted.
    EXPECT_EQ(policy->GetCurrentUsage(), UsageVec{});
    EXPECT_EQ(ParsePartialUsage(Read("partial.txt")).usage, UsageVec{});
}

TEST_F(UsagePolicyTest, ThresholdIsValidatedAndStoredAtShutdown)
{
    SetRegistryDWORD(m_service, u"AdaptiveThreshold", 5000);
    auto policy = MakePolicy();
    EXPECT_DOUBLE_EQ(policy->GetAdaptiveThreshold(), 1.0);
    policy->Startup();
    EXPECT_FALSE(policy->SetAdaptiveThreshold(std::nan("")));
    EXPECT_FALSE(policy->SetAdaptiveThreshold(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(policy->SetAdaptiveThreshold(-3.0));
    EXPECT_DOUBLE_EQ(policy->GetAdaptiveThreshold(), 0.0);
    EXPECT_TRUE(policy->SetAdaptiveThreshold(0.65));
    policy->Shutdown();
    EXPECT_EQ(GetRegistryDWORD(m_service, u"AdaptiveThreshold", -1), 650);
}

TEST_F(UsagePolicyTest, HistoryKeepsTheNewestDays)
{
    std::string text;
    for (std::uint16_t d = 0; d < UsagePolicy::kMaxHistoryDays; ++d) text += ToText(Day({{0, d}}));
    Write("usage.txt", text);
    auto policy = MakePolicy();
    policy->Startup();
    m_clock.AdvanceSeconds(60);
    m_monitor.Notify();
    policy->Flush();
    const std::vector<UsageVec> history = History();
    ASSERT_EQ(history.size(), UsagePolicy::kMaxHistoryDays);
    EXPECT_EQ(history.front(), Day({{0, 1}}));
    EXPECT_EQ(history.back(), Day({{40, 1}}));
    policy->Shutdown();
}

TEST_F(UsagePolicyTest, PredictedWakeKeepsTheMinuteWithinTheQuarterHour)
{
    std::string text;
    for (int d = 0; d < 3; ++d) text += ToText(Day({{40, 10}}));
    Write("usage.txt", text);
    m_clock.SetNow(LocalFileTime(2026, 3, 10, 0, 7, 42));
    auto policy = MakePolicy();
    policy->Startup();
    SYSTEMTIME when;
    ASSERT_TRUE(policy->PredictOnTime(when));
    EXPECT_EQ(when.wYear, 2026);
    EXPECT_EQ(when.wMonth, 3);
    EXPECT_EQ(when.wDay, 10);
    EXPECT_EQ(when.wHour, 10);
    EXPECT_EQ(when.wMinute, 7);
    EXPECT_EQ(when.wSecond, 42);
    policy->Shutdown();
}
