// Session news for a session's windows: the change messages of the windows that
// asked, the end of the session for every window, and which folders are the
// sessions a system message goes round.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/SessionNotification.h"
#include "platform/window/WindowList.h"
#include "platform/window/tests/StoppedPump.h"

namespace sn = plat::window;

namespace {

std::vector<std::pair<UINT, sn::LPARAM>> g_ended;

sn::LRESULT EndProc(sn::HWND window, UINT message, sn::WPARAM wParam, sn::LPARAM lParam)
{
    if (message == sn::WM_QUERYENDSESSION || message == sn::WM_ENDSESSION) {
        g_ended.emplace_back(message, lParam);
        return 1;
    }
    return sn::DefWindowProcW(window, message, wParam, lParam);
}

class SessionNotificationTest : public ::testing::Test {
protected:
    SessionNotificationTest()
    {
        sn::WNDCLASSEXW wc;
        wc.lpfnWndProc = EndProc;
        wc.lpszClassName = u"SessionNewsWindow";
        sn::RegisterClassExW(&wc);
        g_ended.clear();
    }
    ~SessionNotificationTest() override { sn::testhooks::ResetMessageQueue(); }
    plat::testing::TempStateRoot root;
};

TEST_F(SessionNotificationTest, OnlyRegisteredWindowsOfThisProcessGetTheChange)
{
    const sn::HWND mine = sn::CreateWindowExW(0, u"SessionNewsWindow", u"mine", 0, 0, 0, 10, 10, 0, 0);
    const sn::HWND silent = sn::CreateWindowExW(0, u"SessionNewsWindow", u"silent", 0, 0, 0, 10, 10, 0, 0);
    ASSERT_NE(mine, 0u);
    sn::WindowRecord other;
    other.processId = static_cast<DWORD>(::getppid());
    other.className = u"Other";
    sn::HWND theirs = 0;
    ASSERT_EQ(sn::AddWindow(other, &theirs), ERROR_SUCCESS);

    EXPECT_FALSE(sn::WTSRegisterSessionNotification(theirs, sn::NOTIFY_FOR_THIS_SESSION));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(sn::WTSRegisterSessionNotification(mine, 1));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(sn::WTSRegisterSessionNotification(mine, sn::NOTIFY_FOR_THIS_SESSION));
    ASSERT_TRUE(sn::WTSRegisterSessionNotification(mine, sn::NOTIFY_FOR_THIS_SESSION)); // once only

    EXPECT_EQ(sn::PostSessionChange(sn::WTS_SESSION_LOCK, 3), 1);
    sn::MSG msg;
    ASSERT_TRUE(sn::PeekMessageW(&msg, 0, 0, 0, sn::PM_REMOVE));
    EXPECT_EQ(msg.hwnd, mine);
    EXPECT_EQ(msg.message, sn::WM_WTSSESSION_CHANGE);
    EXPECT_EQ(msg.wParam, sn::WTS_SESSION_LOCK);
    EXPECT_EQ(msg.lParam, 3);
    EXPECT_FALSE(sn::PeekMessageW(&msg, 0, 0, 0, sn::PM_REMOVE));

    // A destroyed window drops out; an unregistered one is gone.
    ASSERT_TRUE(sn::WTSRegisterSessionNotification(silent, sn::NOTIFY_FOR_THIS_SESSION));
    ASSERT_TRUE(sn::DestroyWindow(silent));
    ASSERT_TRUE(sn::WTSUnRegisterSessionNotification(mine));
    std::vector<sn::HWND> left;
    ASSERT_EQ(sn::SessionNotificationWindows(&left), ERROR_SUCCESS);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(sn::PostSessionChange(sn::WTS_SESSION_UNLOCK, 3), 0);
}

TEST_F(SessionNotificationTest, EveryWindowIsAskedBeforeAnyLearnsTheSessionEnds)
{
    const sn::HWND a = sn::CreateWindowExW(0, u"SessionNewsWindow", u"a", 0, 0, 0, 10, 10, 0, 0);
    const sn::HWND b = sn::CreateWindowExW(0, u"SessionNewsWindow", u"b", 0, 0, 0, 10, 10, 0, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(sn::EndSessionWindows(sn::ENDSESSION_LOGOFF, 1000), 2);
    const auto logoff = static_cast<sn::LPARAM>(sn::ENDSESSION_LOGOFF);
    EXPECT_EQ(g_ended, (std::vector<std::pair<UINT, sn::LPARAM>>{{sn::WM_QUERYENDSESSION, logoff},
                                                                      {sn::WM_QUERYENDSESSION, logoff},
                                                                      {sn::WM_ENDSESSION, logoff},
                                                                      {sn::WM_ENDSESSION, logoff}}));
}

// Only a session's own folder counts as one, in the order of the ids.
TEST_F(SessionNotificationTest, SessionsAreTheFoldersNamedByAnId)
{
    const std::string sessions = root.Path() + "/sessions";
    ::mkdir(sessions.c_str(), 0755);
    for (const char* folder : {"12", "3", "launched", "007", "4294967295", "4294967296", "-4", "8x"})
        ASSERT_EQ(::mkdir((sessions + "/" + folder).c_str(), 0700), 0) << folder;
    std::ofstream(sessions + "/5") << "not a folder";
    ASSERT_EQ(::symlink((sessions + "/3").c_str(), (sessions + "/9").c_str()), 0);
    EXPECT_EQ(sn::SessionsWithFolders(), (std::vector<DWORD>{3, 12}));
}

std::vector<std::string> g_roundLog;

void KeepRoundLog(plat::PlatformLogLevel, std::string_view line) { g_roundLog.emplace_back(line); }

// A helper process of this program, ended whatever the test's outcome.
struct HelperProcess {
    ~HelperProcess()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        plat::testing::WaitForTestProcess(pid);
    }
    pid_t pid = -1;
};

// The system's message goes round every desktop, each session's and the one
// outside every session. A session whose table cannot be read, and a program
// that takes no message (stopped, its queue's backlog full), are passed over and
// said once each, however many windows they have; the desktops after them still
// get it. Programs stopped in two sessions cost the round one post's wait
// between them: the second's connect waits until the deadline the first's had.
TEST_F(SessionNotificationTest, PostToEverySessionGoesRoundEveryDesktopPastWhatItCannotReach)
{
    for (const DWORD session : {3u, 4u, 5u, 6u})
        ASSERT_EQ(plat::sec::EnsureSessionFolder(session, ::geteuid()), ERROR_SUCCESS);
    std::ofstream(root.Path() + "/sessions/3/windows.txt") << "not a window table\n";

    // Sessions 4 and 6: the pump of Messages_test's helper each; the one in 4
    // with a second top-level window it serves. Both stopped, their backlogs full.
    struct StoppedSession {
        DWORD session;
        HelperProcess pump;
        std::uint32_t handle = 0;
        plat::window::testing::StoppedPump stopped;
    };
    StoppedSession stoppedSessions[2];
    stoppedSessions[0].session = 4;
    stoppedSessions[1].session = 6;
    for (StoppedSession& s : stoppedSessions) {
        int channel[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
        s.pump.pid = plat::testing::StartTestInOtherProcess(
            "MessagesHelper.DISABLED_Pump", std::string(sn::kSessionVariable) + "=" + std::to_string(s.session),
            channel[1]);
        ::close(channel[1]);
        const bool started = ::read(channel[0], &s.handle, sizeof s.handle) == static_cast<ssize_t>(sizeof s.handle);
        ::close(channel[0]);
        ASSERT_TRUE(started);
    }
    const auto pumpId = static_cast<DWORD>(stoppedSessions[0].pump.pid);
    const auto otherPumpId = static_cast<DWORD>(stoppedSessions[1].pump.pid);
    {
        const sn::ThreadSessionDesktop desktop(4);
        sn::WindowRecord second;
        second.processId = pumpId;
        second.className = u"PumpWindow";
        second.served = true;
        second.processStart = sn::detail::ProcessStartTicks(pumpId);
        sn::HWND added = 0;
        ASSERT_EQ(sn::AddWindow(second, &added), ERROR_SUCCESS);
    }
    for (StoppedSession& s : stoppedSessions)
        ASSERT_TRUE(s.stopped.Stop(s.pump.pid, root.Path() + "/sessions/" + std::to_string(s.session) + "/queue-" +
                                                   std::to_string(s.pump.pid) + ".sock"));

    // Session 5 and the desktop outside: windows of this process.
    sn::HWND inSession = 0;
    sn::HWND outside = 0;
    {
        const sn::ThreadSessionDesktop desktop(5);
        inSession = sn::CreateWindowExW(0, u"SessionNewsWindow", u"5", 0, 0, 0, 10, 10, 0, 0);
    }
    {
        const sn::ThreadSessionDesktop desktop(0);
        outside = sn::CreateWindowExW(0, u"SessionNewsWindow", u"outside", 0, 0, 0, 10, 10, 0, 0);
    }
    ASSERT_NE(inSession, 0u);
    ASSERT_NE(outside, 0u);

    g_roundLog.clear();
    plat::SetPlatformLogSink(KeepRoundLog);
    plat::window::testing::ConnectWaits waits;
    const int posted = sn::PostToEverySession(sn::WM_POWERBROADCAST, 18, 0);
    waits.Stop();
    plat::SetPlatformLogSink(nullptr);
    EXPECT_EQ(posted, 2);
    std::vector<std::pair<sn::HWND, sn::WPARAM>> got;
    sn::MSG msg;
    while (sn::PeekMessageW(&msg, 0, 0, 0, sn::PM_REMOVE))
        if (msg.message == sn::WM_POWERBROADCAST) got.emplace_back(msg.hwnd, msg.wParam);
    EXPECT_EQ(got, (std::vector<std::pair<sn::HWND, sn::WPARAM>>{{inSession, 18}, {outside, 18}}));
    std::string log;
    for (const std::string& line : g_roundLog) log += line + "\n";
    ASSERT_EQ(g_roundLog.size(), 3u) << log;
    EXPECT_NE(g_roundLog[0].find("not posted to session 3: its window table cannot be read"), std::string::npos)
        << log;
    EXPECT_NE(g_roundLog[1].find("not posted to the windows of process " + std::to_string(pumpId) + " of session 4"),
              std::string::npos)
        << log;
    EXPECT_NE(
        g_roundLog[2].find("not posted to the windows of process " + std::to_string(otherPumpId) + " of session 6"),
        std::string::npos)
        << log;
    // One wait for each stopped program, both to the round's deadline: a second
    // from the round's start at most.
    const auto& seen = waits.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].process, pumpId);
    EXPECT_EQ(seen[1].process, otherPumpId);
    EXPECT_LE(seen[0].deadline, seen[0].now + 1000);
    EXPECT_EQ(seen[1].deadline, seen[0].deadline);

    // Going on, the pumps end as asked.
    for (StoppedSession& s : stoppedSessions) {
        s.stopped.Resume();
        const sn::ThreadSessionDesktop desktop(s.session);
        ASSERT_TRUE(sn::PostMessageW(s.handle, sn::WM_CLOSE, 0, 0));
        EXPECT_EQ(plat::testing::WaitForTestProcess(s.pump.pid), 3);
        s.pump.pid = -1;
    }
}

} // namespace
