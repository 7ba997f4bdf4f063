#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"

using namespace plat;

TEST(WinError, SystemTextsAndHResults)
{
    EXPECT_EQ(SystemMessageText(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified.");
    EXPECT_EQ(SystemMessageText(ERROR_SUCCESS), u"The operation completed successfully.");
    EXPECT_EQ(SystemMessageText(static_cast<std::uint32_t>(E_FAIL)), u"Unspecified error");
    // A Win32 error wrapped in an HRESULT has the Win32 text.
    EXPECT_EQ(SystemMessageText(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))), u"Access is denied.");
    EXPECT_EQ(SystemMessageText(0x12345678u), u"");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_TRUE(FAILED(E_POINTER));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(WinError, ErrnoMapping)
{
    EXPECT_EQ(Win32FromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Win32FromErrno(EACCES), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Win32FromErrno(EEXIST), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Win32FromErrno(ENOSPC), ERROR_DISK_FULL);
    EXPECT_EQ(Win32FromErrno(EHWPOISON), ERROR_GEN_FAILURE);
}

TEST(WinError, LastErrorIsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = 99;
    std::thread([&] { seenByOther = GetLastError(); }).join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Clock, FileTimeConversions)
{
    EXPECT_EQ(FileTimeFromUnixSeconds(0), kFileTimeUnixEpoch);
    EXPECT_EQ(UnixSecondsFromFileTime(FileTimeFromUnixSeconds(1767225600)), 1767225600);
    EXPECT_EQ(UnixSecondsFromFileTime(kFileTimeUnixEpoch - 1), -1); // floor, not truncation
}

TEST(Clock, ManualClockWakesWaiterWhenAdvancedPastDeadline)
{
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> reached{false};
    std::atomic<int> checks{0};
    const auto deadline = clock.Monotonic() + 60 * kTicksPerSecond;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        reached = clock.WaitUntil(deadline, lock, cv, [&] {
            ++checks;
            return false;
        });
    });
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));
    EXPECT_EQ(clock.Waiting(), 1u);
    clock.AdvanceSeconds(59);
    // Two more checks of the wake condition mean the waiter has looked at the
    // deadline at least once since the clock moved.
    const int seen = checks.load();
    while (checks.load() < seen + 2) std::this_thread::yield();
    EXPECT_FALSE(reached);
    clock.AdvanceSeconds(1);
    waiter.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(clock.Waiting(), 0u);
    EXPECT_EQ(clock.WaitsStarted(), 1u);
}

TEST(Clock, ManualClockSleepMovesWallTimeButNotMonotonic)
{
    ManualClock clock;
    const auto mono = clock.Monotonic();
    const auto boot = clock.SinceBoot();
    const auto now = clock.Now();
    clock.Sleep(5 * kTicksPerSecond);
    EXPECT_EQ(clock.Monotonic(), mono);
    EXPECT_EQ(clock.SinceBoot(), boot + 5 * kTicksPerSecond);
    EXPECT_EQ(clock.Now(), now + 5 * kTicksPerSecond);
}
