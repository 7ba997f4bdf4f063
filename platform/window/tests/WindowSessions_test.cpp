// Each session keeps its own window table in its folder; programs outside every
// session (the service, kplat) see the console session's. The table a session's
// user writes is untrusted: a link in its place is never followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/WindowList.h"

namespace {

using plat::window::WindowRecord;

constexpr DWORD kSession = 5;

// This process in `session`, with `console` as the active console session.
void Place(DWORD session, DWORD console = plat::sec::kNoConsoleSession)
{
    auto table = std::make_shared<plat::sec::FakeProcessTable>();
    plat::sec::TokenInfo token = plat::sec::MakeLocalSystemToken();
    token.sessionId = session;
    table->AddProcess(static_cast<DWORD>(::getpid()), u"test", token);
    table->SetActiveConsoleSession(console);
    plat::sec::SetProcessTable(table);
}

class WindowSessions : public ::testing::Test {
protected:
    ~WindowSessions() override { plat::sec::SetProcessTable(nullptr); }
    plat::testing::TempStateRoot m_root;
};

std::vector<std::u16string> Titles()
{
    std::vector<WindowRecord> windows;
    EXPECT_EQ(plat::window::ReadWindowList(&windows), ERROR_SUCCESS);
    std::vector<std::u16string> titles;
    for (const auto& w : windows) titles.push_back(w.title);
    return titles;
}

void Add(std::u16string title)
{
    plat::window::HWND handle = 0;
    ASSERT_EQ(plat::window::AddWindow(WindowRecord{0, 42, true, u"Class", std::move(title)}, &handle), ERROR_SUCCESS);
}

TEST_F(WindowSessions, EachSessionHasItsTableAndOthersSeeTheConsoles)
{
    Place(0);
    EXPECT_EQ(plat::window::WindowTableFolder(), "windows");
    Add(u"machine");
    // A session without a folder has no table of its own.
    Place(kSession);
    EXPECT_EQ(plat::window::WindowTableFolder(), "windows");
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    EXPECT_EQ(plat::window::WindowTableFolder(), "sessions/5");
    Add(u"session");
    EXPECT_EQ(Titles(), std::vector<std::u16string>{u"session"});
    // The service sees the active console session's table.
    Place(0, kSession);
    EXPECT_EQ(Titles(), std::vector<std::u16string>{u"session"});
    Place(0, 9);
    EXPECT_EQ(Titles(), std::vector<std::u16string>{u"machine"});
    // kplat, with no console in its table, takes the simulated console's.
    ASSERT_EQ(plat::sec::EnsureSessionFolder(plat::sec::kSimulatedConsoleSessionId, ::geteuid()), ERROR_SUCCESS);
    Place(0);
    Add(u"console");
    EXPECT_EQ(Titles(), std::vector<std::u16string>{u"console"});
    ASSERT_EQ(plat::sec::RemoveSessionFolder(plat::sec::kSimulatedConsoleSessionId), ERROR_SUCCESS);
    EXPECT_EQ(Titles(), std::vector<std::u16string>{u"machine"});
}

TEST_F(WindowSessions, ALinkInASessionsTableIsNotFollowed)
{
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    plat::testing::TempStateRoot outside;
    ::setenv("KESTROVA_ROOT", m_root.Path().c_str(), 1);
    const std::string target = outside.Path() + "/elsewhere.txt";
    std::ofstream(target) << "KestrovaWindows\t1\n0x00010010\t42\t1\tClass\tplanted\n";
    ASSERT_EQ(::symlink(target.c_str(), plat::StatePath("sessions/5/windows.txt").c_str()), 0);
    Place(0, kSession);
    std::vector<WindowRecord> windows;
    EXPECT_EQ(plat::window::ReadWindowList(&windows), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(windows.empty());
}

TEST(WindowAsNobody, DISABLED_KeepsItsWindowsInItsSession)
{
    Place(kSession);
    Add(u"mine");
    EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"root's", u"mine"}));
    plat::sec::SetProcessTable(nullptr);
}

TEST_F(WindowSessions, ASessionsUserKeepsItsTableWhichTheServiceReads)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, 65534), ERROR_SUCCESS);
    // The service changes the session's table first: its user still can after.
    Place(0, kSession);
    Add(u"root's");
    plat::sec::SetProcessTable(nullptr);
    EXPECT_EQ(plat::testing::RunAsUid(65534, "WindowAsNobody.DISABLED_KeepsItsWindowsInItsSession"), 0);
    struct stat st{};
    ASSERT_EQ(::lstat(plat::StatePath("sessions/5/windows.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    Place(0, kSession);
    EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"root's", u"mine"}));
}

} // namespace
