#include <gtest/gtest.h>

#include "common/SecurityUtils.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

using namespace plat::sec;

namespace {

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

const DWORD kOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED;

TokenInfo UserToken(const char16_t* name, DWORD rid, DWORD session)
{
    return MakeInteractiveUserToken(AccountSid(21, 22, 23, rid), u"KESTROVA", name, session, 0x1000 + session);
}

class SecurityUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = std::make_shared<FakeProcessTable>();
        SetProcessTable(table);
    }
    void TearDown() override { SetProcessTable(nullptr); }

    CSecurityUtils& utils = CSecurityUtils::GetInstance();
    std::shared_ptr<FakeProcessTable> table;
};

TEST_F(SecurityUtilsTest, TextualSidTable)
{
    SID_IDENTIFIER_AUTHORITY highByte;
    highByte.Value[0] = 0x01;
    highByte.Value[5] = 0xAB;
    SID_IDENTIFIER_AUTHORITY secondByte;
    secondByte.Value[1] = 0x20;
    struct Case {
        const char* what;
        Sid sid;
        const char* text;
    } cases[] = {
        {"local system", LocalSystemSid(), "S-1-5-18"},
        {"domain account", AccountSid(21, 1, 2, 1001), "S-1-5-21-21-1-2-1001"},
        {"everyone", EveryoneSid(), "S-1-1-0"},
        {"no sub-authorities", Sid::Make(5, {}), "S-1-5"},
        {"largest sub-authority", Sid::Make(5, {4294967295u}), "S-1-5-4294967295"},
        {"four low bytes in decimal", Sid::Make(0x12345678, {1}), "S-1-305419896-1"},
        {"high byte in hexadecimal", Sid(highByte, {7}), "S-1-0x0100000000ab-7"},
        {"second byte in hexadecimal", Sid(secondByte, {}), "S-1-0x002000000000"},
    };
    for (const Case& c : cases) {
        const DWORD needed = static_cast<DWORD>((28 + 12 * c.sid.SubAuthorities().size()) * 2);
        std::vector<char16_t> buffer(needed / 2, u'#');
        // One byte less than needed: false, the needed size, the insufficient-buffer error.
        DWORD size = needed - 1;
        plat::SetLastError(0);
        EXPECT_FALSE(utils.GetTextualSid(&c.sid, buffer.data(), &size)) << c.what;
        EXPECT_EQ(size, needed) << c.what;
        EXPECT_EQ(plat::GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.what;
        // Exactly the needed size is enough.
        size = needed;
        ASSERT_TRUE(utils.GetTextualSid(&c.sid, buffer.data(), &size)) << c.what;
        EXPECT_EQ(U8(buffer.data()), c.text) << c.what;
    }

    Sid badRevision(Sid::Make(5, {18}).Authority(), {18}, 2);
    Sid tooLong = Sid::Make(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    char16_t buffer[512];
    DWORD size = sizeof buffer;
    EXPECT_FALSE(utils.GetTextualSid(&badRevision, buffer, &size));
    EXPECT_FALSE(utils.GetTextualSid(&tooLong, buffer, &size));
    EXPECT_FALSE(utils.GetTextualSid(nullptr, buffer, &size));
}

TEST_F(SecurityUtilsTest, InteractiveGroupSetTable)
{
    struct Case {
        const char* what;
        std::vector<Sid> groups;
        bool interactive;
    } cases[] = {
        {"local, logon and interactive", {LocalSid(), LogonSid(0, 0x3E7), InteractiveSid()}, true},
        {"with further groups", {EveryoneSid(), InteractiveSid(), BuiltinUsersSid(), LogonSid(1, 2), LocalSid()}, true},
        {"no logon SID", {LocalSid(), InteractiveSid()}, false},
        {"no local SID", {LogonSid(0, 1), InteractiveSid()}, false},
        {"no interactive SID", {LocalSid(), LogonSid(0, 1)}, false},
        {"logon SID with two sub-authorities", {LocalSid(), Sid::Make(5, {5, 1}), InteractiveSid()}, false},
        {"logon-like SID whose first sub-authority is not 5", {LocalSid(), Sid::Make(5, {6, 0, 1}), InteractiveSid()},
         false},
        {"logon-like SID of another authority", {LocalSid(), Sid::Make(1, {5, 0, 1}), InteractiveSid()}, false},
        {"no groups", {}, false},
    };
    DWORD pid = 500;
    for (const Case& c : cases) {
        TokenInfo token = UserToken(u"alice", 1001, 1);
        token.groups.clear();
        for (const Sid& s : c.groups) token.groups.push_back({s, kOn});
        table->AddProcess(++pid, u"test.exe", token);
        ProcessHandle p = OpenProcess(PROCESS_QUERY_INFORMATION, false, pid);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(utils.IsInteractiveProcess(p), c.interactive) << c.what;
        CloseHandle(p);
    }
    // A token that cannot be opened is not interactive.
    table->AddProcess(600, u"guarded.exe", UserToken(u"alice", 1001, 1), 0, ERROR_ACCESS_DENIED);
    ProcessHandle p = OpenProcess(PROCESS_QUERY_INFORMATION, false, 600);
    EXPECT_FALSE(utils.IsInteractiveProcess(p));
    CloseHandle(p);
}

TEST_F(SecurityUtilsTest, TheConsoleSessionDecidesTheInteractiveProcess)
{
    testsupport::ScopedLogCapture capture;
    // bob's session (2) is listed first; alice sits at the console (session 1).
    table->AddProcess(300, u"services.exe", MakeLocalSystemToken());
    table->AddProcess(310, u"explorer.exe", UserToken(u"bob", 1002, 2));
    table->AddProcess(320, u"guarded.exe", UserToken(u"alice", 1001, 1), ERROR_ACCESS_DENIED);
    table->AddProcess(330, u"explorer.exe", UserToken(u"alice", 1001, 1));
    EXPECT_FALSE(utils.GetInteractiveProcessHandle()); // no console session yet
    EXPECT_TRUE(capture->Contains("GetInteractiveProcessHandle -> Returning 0x0"));

    table->SetActiveConsoleSession(1);
    ProcessHandle p = utils.GetInteractiveProcessHandle();
    ASSERT_TRUE(p);
    EXPECT_EQ(GetProcessId(p), 330u);
    EXPECT_EQ(U8(utils.GetProcessOwnerSidAsWSTR(p)), "S-1-5-21-21-22-23-1001");
    CloseHandle(p);

    // More processes than the first round of room (16) still finds the user's.
    for (DWORD pid = 1000; pid < 1040; ++pid) table->AddProcess(pid, u"svchost.exe", MakeLocalSystemToken());
    table->RemoveProcess(330);
    table->AddProcess(330, u"explorer.exe", UserToken(u"alice", 1001, 1));

    const std::size_t before = OpenHandleCount();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(utils.HasInteractiveProcess());
    EXPECT_EQ(OpenHandleCount(), before);

    table->SetActiveConsoleSession(3);
    EXPECT_FALSE(utils.HasInteractiveProcess());
    EXPECT_EQ(OpenHandleCount(), before);
}

TEST_F(SecurityUtilsTest, SetPrivilegeReportsPrivilegesTheTokenLacks)
{
    testsupport::ScopedLogCapture capture;
    table->AddProcess(400, u"explorer.exe", UserToken(u"alice", 1001, 1));
    ProcessHandle p = OpenProcess(PROCESS_QUERY_INFORMATION, false, 400);
    TokenHandle t;
    ASSERT_TRUE(OpenProcessToken(p, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t));

    EXPECT_TRUE(utils.SetPrivilege(t, u"SeShutdownPrivilege", true));
    EXPECT_FALSE(utils.SetPrivilege(t, u"SeDebugPrivilege", true));
    EXPECT_TRUE(capture->Contains("Call to AdjustTokenPrivileges failed, error=1300"));
    EXPECT_FALSE(utils.SetPrivilege(t, u"SeNotAPrivilege", true));
    EXPECT_TRUE(capture->Contains("Call to LookupPrivilegeValue failed."));
    EXPECT_TRUE(utils.SetPrivilege(t, u"SeShutdownPrivilege", false));

    std::vector<LuidAndAttributes> privileges;
    ASSERT_TRUE(GetTokenPrivileges(t, &privileges));
    for (const auto& priv : privileges) {
        if (priv.luid.LowPart == 19) {
            EXPECT_EQ(priv.attributes & SE_PRIVILEGE_ENABLED, 0u);
        }
    }
    CloseHandle(t);
    CloseHandle(p);
    EXPECT_EQ(utils.GetProcessOwnerSidAsWSTR(p), u""); // closed handle
}

TEST_F(SecurityUtilsTest, EnsureAndRevertDesktop)
{
    const std::size_t before = OpenHandleCount();
    ResetDesktopState();
    WinStaHandle oldStation, station;
    DesktopHandle oldDesktop, desktop;
    utils.EnsureDesktop(&oldStation, &oldDesktop, &station, &desktop);
    EXPECT_TRUE(station);
    EXPECT_TRUE(desktop);
    EXPECT_EQ(U8(CurrentThreadDesktopName()), "WinSta0\\Default");
    utils.RevertDesktop(&oldStation, &oldDesktop, &station, &desktop);
    EXPECT_FALSE(oldStation || oldDesktop || station || desktop);
    EXPECT_EQ(U8(CurrentWindowStationName()), "Service-0x0-3e7$");
    EXPECT_EQ(OpenHandleCount(), before);

    // The window station cannot be made the process's: no desktop is opened, and the
    // revert still closes the station.
    ResetDesktopState();
    InjectDesktopFailure(DesktopCall::SetProcessWindowStation, ERROR_ACCESS_DENIED);
    utils.EnsureDesktop(&oldStation, &oldDesktop, &station, &desktop);
    EXPECT_TRUE(station);
    EXPECT_FALSE(desktop);
    InjectDesktopFailure(DesktopCall::SetProcessWindowStation, 0);
    utils.RevertDesktop(&oldStation, &oldDesktop, &station, &desktop);
    EXPECT_EQ(OpenHandleCount(), before);
    EXPECT_EQ(U8(DesktopCallLog().back()), "CloseWindowStation WinSta0");
    ResetDesktopState();
}

} // namespace
