#include <gtest/gtest.h>

#include <future>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "platform/base/HangGuard.h"

namespace {

// Everything the steps were asked, in order: "start X", "stop X (machine)", ...
struct Journal {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::string> entries;
    void Add(std::string entry)
    {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
        added.notify_all();
    }
    // Waits for the entries that another thread adds; the bound only keeps a fault
    // from hanging the run.
    bool AwaitSize(std::size_t size)
    {
        std::unique_lock lock(mutex);
        return added.wait_for(lock, plat::testing::kHangGuard, [&] { return entries.size() >= size; });
    }
    std::vector<std::string> Take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }
};

class RecordingStep : public IStartupStep {
public:
    RecordingStep(Journal& journal, std::string name, EStopRank rank, bool fails = false)
        : m_journal(journal), m_name(std::move(name)), m_rank(rank), m_fails(fails)
    {
    }
    std::u16string Name() const override { return std::u16string(m_name.begin(), m_name.end()); }
    void Start() override
    {
        m_journal.Add("start " + m_name);
        if (m_fails) throw std::runtime_error("refused");
    }
    EStopRank StopRank() const override { return m_rank; }
    void Stop(const StopContext& context) override
    {
        m_journal.Add("stop " + m_name + (context.machineShutdown ? " (machine)" : ""));
    }
    void OnShutdownNotice() override { m_journal.Add("notice " + m_name); }
    void OnSleep() override { m_journal.Add("sleep " + m_name); }
    void OnWake(std::stop_token stop) override
    {
        std::unique_lock lock(gate);
        ++wakesWaiting;
        reached.notify_all();
        opened.wait(lock, stop, [&] { return !blockWake; });
        m_journal.Add(std::string(stop.stop_requested() ? "wake ended " : "wake ") + m_name);
    }

    // While set, OnWake waits (until released or asked to stop).
    static inline std::mutex gate;
    static inline std::condition_variable_any opened;
    static inline bool blockWake = false;
    // OnWake calls that reached the gate; `reached` tells of each.
    static inline int wakesWaiting = 0;
    static inline std::condition_variable_any reached;

    static bool AwaitWakesWaiting(int count)
    {
        std::unique_lock lock(gate);
        return reached.wait_for(lock, plat::testing::kHangGuard, [&] { return wakesWaiting >= count; });
    }

private:
    Journal& m_journal;
    std::string m_name;
    EStopRank m_rank;
    bool m_fails;
};

// The service's order of modules, with their places in the shut-down order.
std::vector<std::unique_ptr<IStartupStep>> ServiceLikeSteps(Journal& journal, const std::string& failing = {})
{
    const std::pair<const char*, EStopRank> order[] = {
        {"culture", StopRankNone},           {"properties", StopRankNone},
        {"scheduler", StopRankScheduler},    {"configuration", StopRankConfiguration},
        {"sessions", StopRankSessionProxy},  {"statechange", StopRankStateChange},
        {"monitor", StopRankMonitorAndStore}, {"usage", StopRankUsagePrediction},
        {"measuredpower", StopRankMeasuredPower}, {"network", StopRankNetwork},
        {"threads", StopRankBackgroundThreads}};
    std::vector<std::unique_ptr<IStartupStep>> steps;
    for (const auto& [name, rank] : order)
        steps.push_back(std::make_unique<RecordingStep>(journal, name, rank, name == failing));
    return steps;
}

class StartupTest : public ::testing::Test {
protected:
    ~StartupTest() override
    {
        std::lock_guard lock(RecordingStep::gate);
        RecordingStep::blockWake = false;
    }
    Journal m_journal;
    plat::ManualClock m_clock;
    testsupport::ScopedLogCapture m_log;
};

TEST_F(StartupTest, StartsInOrderAndStopsInShutdownOrder)
{
    CStartupCoordinator startup(ServiceLikeSteps(m_journal), m_clock);
    ASSERT_EQ(startup.Startup(), S_OK);
    EXPECT_TRUE(startup.IsStarted());
    EXPECT_EQ(m_journal.Take(),
              (std::vector<std::string>{"start culture", "start properties", "start scheduler", "start configuration",
                                        "start sessions", "start statechange", "start monitor", "start usage",
                                        "start measuredpower", "start network", "start threads"}));
    EXPECT_TRUE(m_log->Contains("Completed startup initialization."));

    startup.Shutdown();
    EXPECT_EQ(m_journal.Take(),
              (std::vector<std::string>{"stop usage", "stop configuration", "stop network", "stop sessions",
                                        "stop statechange", "stop monitor", "stop measuredpower", "stop scheduler",
                                        "stop threads"}));
    const auto messages = m_log->Messages();
    auto at = [&](const std::string& text) { return std::find(messages.begin(), messages.end(), text); };
    EXPECT_NE(at("Notifying modules that service is stopping."), messages.end());
    // Announced after the measured-power host and before the scheduler.
    EXPECT_LT(at("Stopping the measuredpower."), at("============>  KestrovaQX is stopped  <============"));
    EXPECT_LT(at("============>  KestrovaQX is stopped  <============"), at("Stopping the scheduler."));

    startup.Shutdown(); // nothing is left to stop
    EXPECT_TRUE(m_journal.Take().empty());
}

TEST_F(StartupTest, ALoginNoticeWaitsForTheStartOnACondition)
{
    CStartupCoordinator startup(ServiceLikeSteps(m_journal), m_clock);
    EXPECT_FALSE(startup.WaitUntilStarted(std::chrono::milliseconds(0))); // past the wait: dropped
    auto waiter = std::async(std::launch::async, [&] { return startup.WaitUntilStarted(std::chrono::minutes(5)); });
    ASSERT_EQ(startup.Startup(), S_OK);
    EXPECT_TRUE(waiter.get());
    startup.Shutdown();
    EXPECT_FALSE(startup.WaitUntilStarted(std::chrono::minutes(5))); // a stopped service answers at once
}

TEST_F(StartupTest, FailingStepStopsWhatStartedInShutdownOrder)
{
    CStartupCoordinator startup(ServiceLikeSteps(m_journal, "monitor"), m_clock);
    plat::SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(startup.Startup(), E_FAIL);
    EXPECT_FALSE(startup.IsStarted());
    EXPECT_EQ(m_journal.Take(),
              (std::vector<std::string>{"start culture", "start properties", "start scheduler", "start configuration",
                                        "start sessions", "start statechange", "start monitor",
                                        // the failed step itself did not start: it is not stopped
                                        "stop configuration", "stop sessions", "stop statechange",
                                        "stop scheduler"}));
    EXPECT_TRUE(m_log->Contains("Kestrova service could not be started"));
    startup.Shutdown();
    EXPECT_TRUE(m_journal.Take().empty());
}

TEST_F(StartupTest, StopWithin120SecondsOfTheShutdownNoticeIsTheMachinesShutdown)
{
    for (std::uint64_t seconds : {120u, 121u}) {
        SCOPED_TRACE(seconds);
        Journal journal;
        std::vector<std::unique_ptr<IStartupStep>> steps;
        steps.push_back(std::make_unique<RecordingStep>(journal, "monitor", StopRankMonitorAndStore));
        steps.push_back(std::make_unique<RecordingStep>(journal, "statechange", StopRankStateChange));
        CStartupCoordinator startup(std::move(steps), m_clock);
        ASSERT_EQ(startup.Startup(), S_OK);
        startup.OnShutdown();
        EXPECT_EQ(startup.GetShutdownNoticeTime(), m_clock.NowUnixSeconds());
        m_clock.AdvanceSeconds(seconds);
        m_log->Clear();
        startup.Shutdown();
        const bool machine = seconds == 120;
        EXPECT_EQ(journal.Take(), (std::vector<std::string>{
                                      "start monitor", "start statechange", "notice monitor", "notice statechange",
                                      machine ? "stop statechange (machine)" : "stop statechange",
                                      machine ? "stop monitor (machine)" : "stop monitor"}));
        EXPECT_EQ(m_log->Contains("Notifying modules that service is stopping due to machine shutdown."), machine);
        EXPECT_EQ(m_log->Contains("Notifying modules that service is stopping."), !machine);
    }
}

TEST_F(StartupTest, WakeWorkRunsOffTheCallersThreadAndEndsWithTheShutdown)
{
    std::vector<std::unique_ptr<IStartupStep>> steps;
    steps.push_back(std::make_unique<RecordingStep>(m_journal, "scheduler", StopRankScheduler));
    steps.push_back(std::make_unique<RecordingStep>(m_journal, "network", StopRankNetwork));
    CStartupCoordinator startup(std::move(steps), m_clock);
    ASSERT_EQ(startup.Startup(), S_OK);
    m_journal.Take();

    // A wake that finishes.
    startup.OnWake();
    ASSERT_TRUE(m_journal.AwaitSize(2));
    EXPECT_EQ(m_journal.Take(), (std::vector<std::string>{"wake scheduler", "wake network"}));

    // A wake that hangs holds up neither the caller nor a sleep notice; the
    // shut-down ends it before it stops the modules.
    {
        std::lock_guard lock(RecordingStep::gate);
        RecordingStep::blockWake = true;
        RecordingStep::wakesWaiting = 0;
    }
    startup.OnWake();
    // The wake hangs in the first step before the sleep notice comes.
    ASSERT_TRUE(RecordingStep::AwaitWakesWaiting(1));
    startup.OnSleep();
    startup.Shutdown();
    EXPECT_EQ(m_journal.Take(), (std::vector<std::string>{"sleep scheduler", "sleep network", "wake ended scheduler",
                                                          "stop network", "stop scheduler"}));
}

} // namespace
