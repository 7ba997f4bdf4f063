#include "kestrovaqx/monitoring/MeasuredPowerPollingTask.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "common/BackgroundThreadManager.h"
#include "common/PollingTaskThread.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedLogCapture;

class RecordingSink : public IEventSink {
public:
    void SaveEvent(std::int32_t eventType, std::int32_t eventCause, const CTimeStamp&) override
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(eventCause, CauseMeasuredPower);
        m_types.push_back(eventType);
    }
    std::vector<std::int32_t> Types() const
    {
        std::lock_guard lock(m_mutex);
        return m_types;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::int32_t> m_types;
};

// A private folder (the state root, 0700) holding a copy of an extension library,
// and a polling thread on a manual clock of its own: every wait on m_clock is one
// of its sleeps between passes.
class MeasuredPowerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_manager.Start();
        m_polling = std::make_shared<CPollingTaskThread>(&m_manager, m_clock);
        m_polling->Start();
        ::setenv("FENNROW_TEST_SEQUENCE", "1,1,2,2,1", 1);
    }
    void TearDown() override
    {
        m_polling->Stop();
        ::unsetenv("FENNROW_TEST_SEQUENCE");
    }
    // Copies a library into the private folder (mode 0755) and returns its path.
    std::u16string Install(const char* library, const std::string& name = "extension.so")
    {
        std::string target = m_root.Join(name);
        fs::copy_file(library, target, fs::copy_options::overwrite_existing);
        ::chmod(target.c_str(), 0755);
        return FromUtf8(target);
    }

    testsupport::ScopedStateRoot m_root;
    plat::ManualClock m_clock;
    plat::ManualClock m_managerClock;
    CBackgroundThreadManagerImpl m_manager{m_managerClock, 60000};
    std::shared_ptr<CPollingTaskThread> m_polling;
    RecordingSink m_sink;
};

TEST_F(MeasuredPowerTest, GridChangesBecomeEvents)
{
    CMeasuredPowerPollingTask task(Install(FENNROW_TEST_EXTENSION), m_sink, *m_polling);
    EXPECT_EQ(task.GetName(), u"FennrowExtension Task");
    ASSERT_EQ(task.Start(), 0);
    for (int i = 0; i < 5; ++i) task.DoPolling();
    EXPECT_EQ(m_sink.Types(), (std::vector<std::int32_t>{EventGridUnknown, EventGridOn, EventGridOff, EventGridOn}));
    task.DoPolling(); // past the sequence the library fails: ignored
    ScopedLogCapture capture;
    task.Stop();
    EXPECT_TRUE(capture->Contains("Performing cleanup for the extension manager."));
    EXPECT_EQ(m_sink.Types().back(), EventGridUnknown);
}

TEST_F(MeasuredPowerTest, FailingPollsAndAnInitialUnknownAddNoEvents)
{
    ::setenv("FENNROW_TEST_SEQUENCE", "0,-,2,-,2,7", 1);
    CMeasuredPowerPollingTask task(Install(FENNROW_TEST_EXTENSION), m_sink, *m_polling);
    ASSERT_EQ(task.Start(), 0);
    for (int i = 0; i < 6; ++i) task.DoPolling();
    EXPECT_EQ(m_sink.Types(), (std::vector<std::int32_t>{EventGridUnknown, EventGridOff, EventGridUnknown}));
    task.Stop();
}

TEST_F(MeasuredPowerTest, ThePollingThreadRunsTheTaskUntilStop)
{
    ::setenv("FENNROW_TEST_SEQUENCE", "1,2,1,2", 1);
    CMeasuredPowerPollingTask task(Install(FENNROW_TEST_EXTENSION), m_sink, *m_polling);
    ASSERT_EQ(task.Start(), 0);
    // Each pass ends before the thread sleeps again, so the count of sleeps marks
    // the passes that are done.
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(1));
    m_clock.AdvanceSeconds(60);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(2));
    EXPECT_EQ(m_sink.Types(), (std::vector<std::int32_t>{EventGridUnknown, EventGridOn}));
    task.Stop();
    m_clock.AdvanceSeconds(60);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(3)); // a pass without the task
    EXPECT_EQ(m_sink.Types(), (std::vector<std::int32_t>{EventGridUnknown, EventGridOn, EventGridUnknown}));
}

TEST_F(MeasuredPowerTest, NoConfiguredLibraryOnlyRecordsUnknown)
{
    ScopedLogCapture capture;
    CMeasuredPowerPollingTask task(u"", m_sink, *m_polling);
    EXPECT_EQ(task.Start(), 0);
    task.DoPolling();
    task.Stop();
    EXPECT_EQ(m_sink.Types(), (std::vector<std::int32_t>{EventGridUnknown, EventGridUnknown}));
    EXPECT_FALSE(capture->Contains("Failed to load"));
    EXPECT_FALSE(capture->Contains("Unable to load"));
}

TEST_F(MeasuredPowerTest, ALibraryWithoutTheExportFails)
{
    ScopedLogCapture capture;
    std::u16string path = Install(FENNROW_NO_EXPORT);
    CMeasuredPowerPollingTask task(path, m_sink, *m_polling);
    EXPECT_EQ(task.Start(), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(capture->Contains("Failed to find extension entry point for " + ToUtf8(path) + "."));
    EXPECT_TRUE(capture->Contains("Unable to load local power detection extension " + ToUtf8(path)));
    task.DoPolling();
    EXPECT_EQ(m_sink.Types(), (std::vector<std::int32_t>{EventGridUnknown}));
}

TEST_F(MeasuredPowerTest, AMissingLibraryFails)
{
    ScopedLogCapture capture;
    std::u16string path = FromUtf8(m_root.Join("absent.so"));
    CMeasuredPowerPollingTask task(path, m_sink, *m_polling);
    EXPECT_EQ(task.LoadExtension(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(capture->Contains("Failed to load info extension " + ToUtf8(path)));
}

TEST_F(MeasuredPowerTest, UnsafeLibraryPathsAreRefused)
{
    std::u16string good = Install(FENNROW_TEST_EXTENSION);
    std::string goodPath = ToUtf8(good);
    fs::create_symlink(goodPath, m_root.Join("link.so"));
    fs::create_directory(m_root.Join("open"));
    ::chmod(m_root.Join("open").c_str(), 0777);
    Install(FENNROW_TEST_EXTENSION, "open/extension.so");
    Install(FENNROW_TEST_EXTENSION, "group.so");
    ::chmod(m_root.Join("group.so").c_str(), 0775);
    Install(FENNROW_TEST_EXTENSION, "world.so");
    ::chmod(m_root.Join("world.so").c_str(), 0757);

    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {"extension.so", "the path is not absolute"},
        {m_root.Join("world.so"), "it is writable by group or others"},
        {m_root.Join("group.so"), "it is writable by group or others"},
        {m_root.Join("open/extension.so"), "its folder is writable by group or others"},
        {m_root.Join("link.so"), "it is a symbolic link"},
        {m_root.Path(), "it is not a regular file"},
    };
    for (const auto& c : cases) {
        ScopedLogCapture capture;
        CMeasuredPowerPollingTask task(FromUtf8(c.path), m_sink, *m_polling);
        EXPECT_EQ(task.Start(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) << c.path;
        EXPECT_TRUE(capture->Contains(std::string("is not loaded: ") + c.reason)) << c.path;
    }
    // The same library from its private folder is fine.
    CMeasuredPowerPollingTask task(good, m_sink, *m_polling);
    EXPECT_EQ(task.LoadExtension(), 0);
}

} // namespace

// Once per process: a failed start still yields the task, with a warning.
TEST(MeasuredPowerInstanceTest, GetInstanceStartsOnceAndWarnsOnFailure)
{
    static RecordingSink sink;
    ScopedLogCapture capture;
    int reads = 0;
    auto readPath = [&] {
        ++reads;
        return std::u16string(u"relative/extension.so");
    };
    CMeasuredPowerPollingTask& task = CMeasuredPowerPollingTask::GetInstance(sink, readPath);
    EXPECT_TRUE(capture->Contains("Unable to start measured power extension."));
    EXPECT_EQ(&CMeasuredPowerPollingTask::GetInstance(sink, readPath), &task);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(sink.Types(), (std::vector<std::int32_t>{EventGridUnknown}));
}
