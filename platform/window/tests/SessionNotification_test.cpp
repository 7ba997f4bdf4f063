// Session news for a session's windows: the change messages of the windows that
// asked, the end of the session for every window, and which folders are the
// sessions a system message goes round.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/SessionNotification.h"
#include "platform/window/WindowList.h"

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

} // namespace
