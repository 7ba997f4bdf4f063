#include <gtest/gtest.h>

#include <thread>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/Desktop.h"
#include "platform/identity/Security.h"

using namespace plat::sec;

namespace {

std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = std::make_shared<FakeProcessTable>();
        table->AddProcess(100, u"explorer.exe", MakeInteractiveUserToken(AccountSid(1, 2, 3, 1001), u"KESTROVA", u"alice", 1, 0x3E7));
        table->SetActiveConsoleSession(1);
        SetProcessTable(table);
        handlesBefore = OpenHandleCount();
    }
    void TearDown() override
    {
        RevertToSelf();
        EXPECT_EQ(OpenHandleCount(), handlesBefore);
        SetProcessTable(nullptr);
    }

    TokenHandle OpenToken(DWORD pid, DWORD access)
    {
        ProcessHandle p = OpenProcess(PROCESS_QUERY_INFORMATION, false, pid);
        EXPECT_TRUE(p);
        TokenHandle t;
        EXPECT_TRUE(OpenProcessToken(p, access, &t));
        CloseHandle(p);
        return t;
    }

    std::shared_ptr<FakeProcessTable> table;
    std::size_t handlesBefore = 0;
};

bool Enabled(const TokenInfo& t, DWORD luid)
{
    for (const auto& p : t.privileges) {
        if (p.luid.LowPart == luid) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

TEST_F(IdentityTest, ProcessesSessionsAndHandleErrors)
{
    DWORD ids[1] = {};
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    EXPECT_EQ(bytes, sizeof(DWORD)); // cut at the room given
    EXPECT_EQ(ids[0], GetCurrentProcessId());

    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(100, &session));
    EXPECT_EQ(session, 1u);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);

    EXPECT_FALSE(OpenProcess(PROCESS_QUERY_INFORMATION, false, 4242));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    table->AddProcess(200, u"protected.exe", MakeLocalSystemToken(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(OpenProcess(PROCESS_QUERY_INFORMATION, false, 200));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);

    ProcessHandle p = OpenProcess(PROCESS_VM_READ, false, 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(GetProcessId(p), 100u);
    TokenHandle t;
    EXPECT_FALSE(OpenProcessToken(p, TOKEN_QUERY, &t)); // no query right on the process
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(p));
    EXPECT_FALSE(CloseHandle(p));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(IdentityTest, TokenQueriesNeedTheQueryRight)
{
    TokenHandle t = OpenToken(100, TOKEN_DUPLICATE);
    Sid user;
    EXPECT_FALSE(GetTokenUser(t, &user));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(t);

    t = OpenToken(100, TOKEN_QUERY);
    ASSERT_TRUE(GetTokenUser(t, &user));
    EXPECT_EQ(user, AccountSid(1, 2, 3, 1001));
    std::vector<SidAndAttributes> groups;
    ASSERT_TRUE(GetTokenGroups(t, &groups));
    bool hasLogon = false;
    for (const auto& g : groups) hasLogon |= IsLogonSid(g.sid) && (g.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID;
    EXPECT_TRUE(hasLogon);
    CloseHandle(t);
}

TEST_F(IdentityTest, PrivilegeLookupAndAdjustment)
{
    LUID shutdown;
    ASSERT_TRUE(LookupPrivilegeValue(nullptr, u"SeShutdownPrivilege", &shutdown));
    EXPECT_EQ(shutdown.LowPart, 19u);
    LUID unknown;
    EXPECT_FALSE(LookupPrivilegeValue(nullptr, u"SeNoSuchPrivilege", &unknown));
    EXPECT_EQ(plat::GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

    LUID debug;
    ASSERT_TRUE(LookupPrivilegeValue(nullptr, u"SeDebugPrivilege", &debug));

    TokenHandle queryOnly = OpenToken(100, TOKEN_QUERY);
    EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, false, {{shutdown, SE_PRIVILEGE_ENABLED}}));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(queryOnly);

    TokenHandle t = OpenToken(100, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
    ASSERT_TRUE(AdjustTokenPrivileges(t, false, {{shutdown, SE_PRIVILEGE_ENABLED}}));
    EXPECT_EQ(plat::GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(Enabled(*table->TokenOf(100), 19));
    // The user does not hold the debug privilege: the call succeeds but says so.
    ASSERT_TRUE(AdjustTokenPrivileges(t, false, {{shutdown, 0}, {debug, SE_PRIVILEGE_ENABLED}}));
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(Enabled(*table->TokenOf(100), 19));
    EXPECT_FALSE(Enabled(*table->TokenOf(100), 20));
    CloseHandle(t);
}

TEST_F(IdentityTest, DuplicateIsIndependentAndImpersonationIsPerThread)
{
    TokenHandle own = OpenToken(100, TOKEN_DUPLICATE);
    TokenHandle dup;
    ASSERT_TRUE(DuplicateTokenEx(own, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_ADJUST_PRIVILEGES, SecurityImpersonation,
                                 TokenImpersonation, &dup));
    LUID shutdown;
    LookupPrivilegeValue(nullptr, u"SeShutdownPrivilege", &shutdown);
    ASSERT_TRUE(AdjustTokenPrivileges(dup, false, {{shutdown, SE_PRIVILEGE_ENABLED}}));
    EXPECT_FALSE(Enabled(*table->TokenOf(100), 19)); // the process's own token is untouched

    char16_t name[64];
    ULONG size = 64;
    ASSERT_TRUE(GetUserNameEx(NameSamCompatible, name, &size));
    EXPECT_EQ(U8(std::u16string(name, size)), "NT AUTHORITY\\SYSTEM");

    ASSERT_TRUE(ImpersonateLoggedOnUser(dup));
    EXPECT_TRUE(IsThreadImpersonating());
    EXPECT_TRUE(Enabled(CurrentThreadIdentity(), 19));
    size = 64;
    ASSERT_TRUE(GetUserNameEx(NameSamCompatible, name, &size));
    EXPECT_EQ(U8(std::u16string(name, size)), "KESTROVA\\alice");
    size = 5;
    EXPECT_FALSE(GetUserNameEx(NameSamCompatible, name, &size));
    EXPECT_EQ(plat::GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 15u);

    std::thread([] {
        EXPECT_FALSE(IsThreadImpersonating());
        EXPECT_EQ(U8(CurrentThreadIdentity().userName), "SYSTEM");
    }).join();

    // Impersonation needs the impersonate right.
    TokenHandle queryOnly = OpenToken(100, TOKEN_QUERY);
    RevertToSelf();
    EXPECT_FALSE(ImpersonateLoggedOnUser(queryOnly));
    EXPECT_FALSE(IsThreadImpersonating());
    CloseHandle(queryOnly);
    CloseHandle(dup);
    CloseHandle(own);
}

TEST_F(IdentityTest, DesktopCallsAreRecordedAndCanFail)
{
    ResetDesktopState();
    WinStaHandle oldStation = GetProcessWindowStation();
    DesktopHandle oldDesktop = GetThreadDesktop(GetCurrentThreadId());
    WinStaHandle sta = OpenWindowStation(u"WinSta0", false, MAXIMUM_ALLOWED);
    ASSERT_TRUE(sta);
    ASSERT_TRUE(SetProcessWindowStation(sta));
    EXPECT_EQ(U8(CurrentWindowStationName()), "WinSta0");
    InjectDesktopFailure(DesktopCall::OpenDesktop, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(OpenDesktop(u"Default", 0, false, MAXIMUM_ALLOWED));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    InjectDesktopFailure(DesktopCall::OpenDesktop, 0);
    DesktopHandle desk = OpenDesktop(u"Default", 0, false, MAXIMUM_ALLOWED);
    ASSERT_TRUE(SetThreadDesktop(desk));
    EXPECT_EQ(U8(CurrentThreadDesktopName()), "WinSta0\\Default");

    ASSERT_TRUE(SetProcessWindowStation(oldStation));
    ASSERT_TRUE(SetThreadDesktop(oldDesktop));
    ASSERT_TRUE(CloseDesktop(desk));
    ASSERT_TRUE(CloseWindowStation(sta));
    EXPECT_EQ(U8(CurrentThreadDesktopName()), "Service-0x0-3e7$\\Default");

    std::vector<std::string> log;
    for (const auto& line : DesktopCallLog()) log.push_back(U8(line));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "OpenWindowStation WinSta0",
                       "SetProcessWindowStation WinSta0",
                       "OpenDesktop WinSta0\\Default failed",
                       "OpenDesktop WinSta0\\Default",
                       "SetThreadDesktop WinSta0\\Default",
                       "SetProcessWindowStation Service-0x0-3e7$",
                       "SetThreadDesktop Service-0x0-3e7$\\Default",
                       "CloseDesktop WinSta0\\Default",
                       "CloseWindowStation WinSta0",
                   }));
    ResetDesktopState();
}

} // namespace
