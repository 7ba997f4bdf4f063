#include <gtest/gtest.h>
#include <netdb.h>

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

TEST(WinError, WinsockCodesHaveTheirWindowsNumbersAndTexts)
{
    struct Case {
        DWORD code;
        DWORD windows;
    };
    const Case cases[] = {
        {WSAEINTR, 10004},          {WSAEBADF, 10009},          {WSAEACCES, 10013},       {WSAEFAULT, 10014},
        {WSAEINVAL, 10022},         {WSAEMFILE, 10024},         {WSAEWOULDBLOCK, 10035},  {WSAEINPROGRESS, 10036},
        {WSAEALREADY, 10037},       {WSAENOTSOCK, 10038},       {WSAEDESTADDRREQ, 10039}, {WSAEMSGSIZE, 10040},
        {WSAEPROTOTYPE, 10041},     {WSAENOPROTOOPT, 10042},    {WSAEPROTONOSUPPORT, 10043},
        {WSAEOPNOTSUPP, 10045},     {WSAEAFNOSUPPORT, 10047},   {WSAEADDRINUSE, 10048},   {WSAEADDRNOTAVAIL, 10049},
        {WSAENETDOWN, 10050},       {WSAENETUNREACH, 10051},    {WSAENETRESET, 10052},    {WSAECONNABORTED, 10053},
        {WSAECONNRESET, 10054},     {WSAENOBUFS, 10055},        {WSAEISCONN, 10056},      {WSAENOTCONN, 10057},
        {WSAESHUTDOWN, 10058},      {WSAETIMEDOUT, 10060},      {WSAECONNREFUSED, 10061}, {WSAEHOSTDOWN, 10064},
        {WSAEHOSTUNREACH, 10065},   {WSANOTINITIALISED, 10093}, {WSAHOST_NOT_FOUND, 11001},
        {WSATRY_AGAIN, 11002},      {WSANO_RECOVERY, 11003},    {WSANO_DATA, 11004},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, c.windows);
        // Every code has its text (the look-up also proves the table stays sorted).
        EXPECT_FALSE(SystemMessageText(c.code).empty()) << c.windows;
    }
    EXPECT_EQ(SystemMessageText(WSAECONNRESET), u"An existing connection was forcibly closed by the remote host.");
    EXPECT_EQ(SystemMessageText(WSAEWOULDBLOCK), u"A non-blocking socket operation could not be completed immediately.");
    EXPECT_EQ(SystemMessageText(WSAHOST_NOT_FOUND), u"No such host is known.");
    EXPECT_EQ(SystemMessageText(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(WSAECONNABORTED))),
              u"An established connection was aborted by the software in your host machine.");
}

TEST(WinError, SocketErrnoAndResolverMappings)
{
    const std::pair<int, DWORD> errnos[] = {
        {0, ERROR_SUCCESS},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK}, // a non-blocking connect under way, as Winsock reports it
        {EALREADY, WSAEALREADY},
        {EBADF, WSAENOTSOCK},
        {ENOTSOCK, WSAENOTSOCK},
        {EPIPE, WSAESHUTDOWN},
        {ENOMEM, WSAENOBUFS},
        {EMSGSIZE, WSAEMSGSIZE},
        {ECONNRESET, WSAECONNRESET},
        {ECONNABORTED, WSAECONNABORTED},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ETIMEDOUT, WSAETIMEDOUT},
        {ENETUNREACH, WSAENETUNREACH},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {EADDRINUSE, WSAEADDRINUSE},
        {ENOTCONN, WSAENOTCONN},
        {EINTR, WSAEINTR},
        {EHWPOISON, WSAENETDOWN},
    };
    for (const auto& [err, code] : errnos) EXPECT_EQ(WsaFromErrno(err), code) << err;

    struct Resolver {
        int eai;
        int err;
        DWORD code;
    };
    const Resolver resolver[] = {
        {0, 0, ERROR_SUCCESS},
        {EAI_NONAME, 0, WSAHOST_NOT_FOUND},
        {EAI_AGAIN, 0, WSATRY_AGAIN},
        {EAI_FAIL, 0, WSANO_RECOVERY},
        {EAI_NODATA, 0, WSANO_DATA},
        {EAI_MEMORY, 0, ERROR_NOT_ENOUGH_MEMORY},
        {EAI_SYSTEM, ECONNREFUSED, WSAECONNREFUSED},
        {EAI_SYSTEM, 0, WSANO_RECOVERY}, // a failure is never reported as success
    };
    for (const auto& r : resolver) EXPECT_EQ(WsaFromAddrInfoError(r.eai, r.err), r.code) << r.eai;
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
