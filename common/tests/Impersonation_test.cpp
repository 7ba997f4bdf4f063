#include <gtest/gtest.h>

#include <thread>

#include "common/Impersonation.h"
#include "common/Impersonator.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

using namespace plat::sec;

namespace {

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

bool ShutdownEnabled(const TokenInfo& t)
{
    for (const auto& p : t.privileges) {
        if (p.luid.LowPart == 19) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

class ImpersonationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = std::make_shared<FakeProcessTable>();
        table->AddProcess(310, u"explorer.exe",
                          MakeInteractiveUserToken(AccountSid(21, 22, 23, 1002), u"KESTROVA", u"bob", 2, 0x2002));
        table->AddProcess(330, u"explorer.exe",
                          MakeInteractiveUserToken(AccountSid(21, 22, 23, 1001), u"KESTROVA", u"alice", 1, 0x2001));
        table->SetActiveConsoleSession(1);
        SetProcessTable(table);
        handlesBefore = OpenHandleCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(CImpersonation::GetInstance().GetDepth(), 0);
        EXPECT_FALSE(IsThreadImpersonating());
        EXPECT_EQ(OpenHandleCount(), handlesBefore);
        SetProcessTable(nullptr);
    }

    std::shared_ptr<FakeProcessTable> table;
    std::size_t handlesBefore = 0;
};

TEST_F(ImpersonationTest, ImpersonatesTheConsoleUserUntilTheEndOfTheScope)
{
    testsupport::ScopedLogCapture capture;
    {
        CImpersonator user(true);
        EXPECT_TRUE(user.IsImpersonating());
        EXPECT_EQ(U8(user.GetUserName()), "KESTROVA\\alice");
        EXPECT_EQ(U8(user.GetUserSid()), "S-1-5-21-21-22-23-1001");
        EXPECT_EQ(U8(CurrentThreadIdentity().userName), "alice");
        // The copy the thread runs with may shut down; the user's own token is untouched.
        EXPECT_TRUE(ShutdownEnabled(CurrentThreadIdentity()));
        EXPECT_FALSE(ShutdownEnabled(*table->TokenOf(330)));
    }
    EXPECT_EQ(U8(CurrentThreadIdentity().userName), "SYSTEM");
    EXPECT_TRUE(capture->Contains("Successfully referenced active user KESTROVA\\alice."));
    EXPECT_TRUE(capture->Contains("Removed reference to active user."));
}

TEST_F(ImpersonationTest, NestedImpersonatorsLeaveTheFirstInPlace)
{
    CImpersonator outer(false);
    ASSERT_TRUE(outer.IsImpersonating());
    {
        ProcessHandle bob = OpenProcess(PROCESS_QUERY_INFORMATION, false, 310);
        CImpersonator inner(bob, false);
        EXPECT_FALSE(inner.IsImpersonating());
        EXPECT_TRUE(inner.GetUserName().empty());
        EXPECT_TRUE(inner.GetUserSid().empty());
        EXPECT_EQ(U8(CurrentThreadIdentity().userName), "alice");
        EXPECT_THROW(CImpersonator(bob, true), CQuorlanException);
        EXPECT_THROW(CImpersonator(true), CQuorlanException);
        CloseHandle(bob);
    }
    // The inner ones did not revert.
    EXPECT_EQ(U8(CurrentThreadIdentity().userName), "alice");
    EXPECT_EQ(CImpersonation::GetInstance().GetDepth(), 1);

    // Another thread has its own depth.
    std::thread([] {
        CImpersonator other(true);
        EXPECT_EQ(U8(other.GetUserName()), "KESTROVA\\alice");
    }).join();
}

TEST_F(ImpersonationTest, ProcessOwnerAndFailures)
{
    testsupport::ScopedLogCapture capture;
    ProcessHandle bob = OpenProcess(PROCESS_QUERY_INFORMATION, false, 310);
    {
        CImpersonator owner(bob, true);
        EXPECT_EQ(U8(owner.GetUserName()), "KESTROVA\\bob");
    }
    CloseHandle(bob);

    table->AddProcess(320, u"guarded.exe", MakeLocalSystemToken(), 0, ERROR_ACCESS_DENIED);
    ProcessHandle guarded = OpenProcess(PROCESS_QUERY_INFORMATION, false, 320);
    EXPECT_FALSE(CImpersonation::GetInstance().ImpersonateProcessOwner(guarded));
    EXPECT_THROW(CImpersonator(guarded, true), CQuorlanException);
    EXPECT_TRUE(capture->Contains("Failed to impersonate process owner!"));
    CloseHandle(guarded);

    table->SetActiveConsoleSession(kNoConsoleSession);
    EXPECT_THROW(CImpersonator(true), CQuorlanException);
    EXPECT_TRUE(capture->Contains("Failed to impersonate logged-in user!"));
    CImpersonator optional(false);
    EXPECT_FALSE(optional.IsImpersonating());
}

TEST_F(ImpersonationTest, AThreadThatEndsImpersonatingBlocksNoLaterThread)
{
    for (int round = 0; round < 3; ++round) {
        std::thread([] {
            ProcessHandle alice = OpenProcess(PROCESS_QUERY_INFORMATION, false, 330);
            EXPECT_TRUE(CImpersonation::GetInstance().ImpersonateProcessOwner(alice));
            CloseHandle(alice);
            // ends without Unimpersonate
        }).join();
    }
    ProcessHandle alice = OpenProcess(PROCESS_QUERY_INFORMATION, false, 330);
    EXPECT_TRUE(CImpersonation::GetInstance().ImpersonateProcessOwner(alice));
    EXPECT_FALSE(CImpersonation::GetInstance().ImpersonateProcessOwner(alice));
    CImpersonation::GetInstance().Unimpersonate();
    CImpersonation::GetInstance().Unimpersonate(); // once too often: nothing happens
    CloseHandle(alice);
}

TEST_F(ImpersonationTest, LoginUserAndItsQuietAbsence)
{
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(U8(CImpersonation::GetInstance().GetLoginUser()), "KESTROVA\\alice");
    EXPECT_FALSE(IsThreadImpersonating());

    auto countAbsence = [&] {
        int n = 0;
        for (const auto& line : capture->Lines()) {
            if (line.message.find("Could not get login user name") != std::string::npos) {
                EXPECT_EQ(line.level, "INFO");
                // Nobody at the console, said as such: not a code some earlier call left.
                EXPECT_EQ(line.message, "Could not get login user name, error=1312");
                ++n;
            }
        }
        return n;
    };
    table->SetActiveConsoleSession(kNoConsoleSession);
    plat::SetLastError(ERROR_ACCESS_DENIED);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(CImpersonation::GetInstance().GetLoginUser().empty());
    EXPECT_EQ(countAbsence(), 1);

    // Someone logs on and off again: the next absence is told once more.
    table->SetActiveConsoleSession(2);
    EXPECT_EQ(U8(CImpersonation::GetInstance().GetLoginUser()), "KESTROVA\\bob");
    table->SetActiveConsoleSession(kNoConsoleSession);
    EXPECT_TRUE(CImpersonation::GetInstance().GetLoginUser().empty());
    EXPECT_TRUE(CImpersonation::GetInstance().GetLoginUser().empty());
    EXPECT_EQ(countAbsence(), 2);
}

} // namespace
