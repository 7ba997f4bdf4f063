// Where named objects live ("Global\", "Local\", bare, "Session\<id>\") and who
// may open them: the caller's session comes from the process table, so each test
// places this process with a FakeProcessTable. The rows about another user run as
// uid 65534 through RunAsUid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/base/OtherProcessTest.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/sync/Sync.h"

using namespace plat::sync;

namespace {

constexpr DWORD kSession = 7;
constexpr uid_t kNobody = 65534;
// A failure guard for a wait that the other process ends at once.
constexpr DWORD kWaitGuardMs = 20000;

// This process in `session` for the life of the object.
class InSession {
public:
    explicit InSession(DWORD session)
    {
        auto table = std::make_shared<plat::sec::FakeProcessTable>();
        plat::sec::TokenInfo token = plat::sec::MakeLocalSystemToken();
        token.sessionId = session;
        table->AddProcess(static_cast<DWORD>(::getpid()), u"test", token);
        plat::sec::SetProcessTable(table);
    }
    ~InSession() { plat::sec::SetProcessTable(nullptr); }
    InSession(const InSession&) = delete;
    InSession& operator=(const InSession&) = delete;
};

struct stat StatOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool Exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string SessionPath(DWORD session, const std::string& name)
{
    return plat::StatePath(plat::sec::SessionFolderName(session) + "/" + name);
}

TEST(SyncNamespaces, EachPrefixPlacesItsObjectInItsFolder)
{
    plat::testing::TempStateRoot root;
    {
        InSession outside(0); // a service: outside every session
        UniqueHandle global(CreateEvent(false, false, u"Global\\G"));
        UniqueHandle bare(CreateMutex(u"Bare"));
        ASSERT_TRUE(global && bare);
        EXPECT_TRUE(Exists(root.Path() + "/run/G"));
        EXPECT_TRUE(Exists(root.Path() + "/run/Bare.mutex"));
    }
    {
        InSession withoutFolder(kSession);
        UniqueHandle local(CreateEvent(false, false, u"Local\\L"));
        ASSERT_TRUE(local);
        EXPECT_TRUE(Exists(root.Path() + "/run/L"));
        EXPECT_EQ(CreateEvent(false, false, u"Session\\7\\S"), nullptr);
        EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
    }
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    {
        InSession withFolder(kSession);
        UniqueHandle local(CreateEvent(false, false, u"Local\\L"));
        UniqueHandle bare(CreateMutex(u"Bare"));
        UniqueHandle named(CreateEvent(true, false, u"Session\\7\\S"));
        ASSERT_TRUE(local && bare && named);
        EXPECT_TRUE(Exists(SessionPath(kSession, "L")));
        EXPECT_TRUE(Exists(SessionPath(kSession, "Bare.mutex")));
        EXPECT_TRUE(Exists(SessionPath(kSession, "S")));
        // Opened by any of its names, as Windows' namespaces alias.
        UniqueHandle again(OpenEvent(u"Session\\7\\L"));
        EXPECT_TRUE(again);
        EXPECT_TRUE(SetEvent(again.get()));
        EXPECT_EQ(WaitForSingleObject(local.get(), 0), WAIT_OBJECT_0);
    }
}

TEST(SyncNamespaces, TheOwnersEventsInASessionFolderAreReadableAndOutliveTheirCreator)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    {
        UniqueHandle event(CreateEvent(true, false, u"Session\\7\\Kept"));
        ASSERT_TRUE(event);
        EXPECT_EQ(StatOf(SessionPath(kSession, "Kept")).st_mode & 07777, 0644u);
    }
    EXPECT_TRUE(Exists(SessionPath(kSession, "Kept")));
    // The creator, started again, takes up the same event.
    UniqueHandle again(CreateEvent(true, false, u"Session\\7\\Kept"));
    EXPECT_TRUE(again);
    ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(SessionPath(kSession, "")));
}

// An agent waits on the event its service sets: each wait takes one signal, and
// the handle outlives the creator's restart.
TEST(SyncNamespaces, TheOneWaiterOfAnEventTakesEachSignalAcrossItsCreatorsRestart)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    EXPECT_EQ(OpenEventToWait(u"Session\\7\\Call"), nullptr);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    auto creator = std::make_unique<UniqueHandle>(CreateEvent(false, false, u"Session\\7\\Call"));
    ASSERT_TRUE(*creator);
    uid_t owner = 0;
    UniqueHandle waiter(OpenEventToWait(u"Session\\7\\Call", &owner));
    ASSERT_TRUE(waiter) << plat::GetLastError();
    EXPECT_EQ(owner, ::geteuid());
    EXPECT_FALSE(SetEvent(waiter.get()));
    EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(creator->get()));
    EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)); // taken
    creator.reset(); // the service stops: no busy wake-ups, and the next start is heard
    EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    UniqueHandle restarted(CreateEvent(false, false, u"Session\\7\\Call"));
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(SetEvent(restarted.get()));
    EXPECT_EQ(WaitForSingleObject(waiter.get(), kWaitGuardMs), WAIT_OBJECT_0);
}

// --- As uid 65534, in a state root its parent prepared ---------------------------

TEST(SyncNamespaces, DISABLED_AsNobody)
{
    InSession session(kSession);
    // Its bare-name mutex lands in its session's folder, as its own.
    UniqueHandle mutex(CreateMutex(u"Mine"));
    ASSERT_TRUE(mutex) << plat::GetLastError();
    const struct stat mine = StatOf(SessionPath(kSession, "Mine.mutex"));
    EXPECT_EQ(mine.st_uid, kNobody);
    // Global objects are root's to make.
    EXPECT_EQ(CreateEvent(false, false, u"Global\\Mine"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateMutex(u"Global\\Mine"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    // Root's event in its session: waited on, never set.
    UniqueHandle roots(OpenEvent(u"Session\\7\\Roots"));
    ASSERT_TRUE(roots) << plat::GetLastError();
    EXPECT_FALSE(SetEvent(roots.get()));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(roots.get(), 0), WAIT_TIMEOUT);
    ASSERT_EQ(::write(3, "r", 1), 1); // waiting: root may set it now
    EXPECT_EQ(WaitForSingleObject(roots.get(), kWaitGuardMs), WAIT_OBJECT_0);
    // Another user's session folder, and another user's object in its own.
    EXPECT_EQ(OpenEvent(u"Session\\8\\Theirs"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateEvent(false, false, u"Session\\8\\Mine"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenEvent(u"Session\\7\\Stranger"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenEvent(u"Global\\Service"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(SyncNamespaces, AUserKeepsToItsSessionAndWaitsOnRootsEvents)
{
    plat::testing::TempStateRoot root;
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, kNobody), ERROR_SUCCESS);
    ASSERT_EQ(plat::sec::EnsureSessionFolder(8, 0), ERROR_SUCCESS);
    UniqueHandle service(CreateEvent(false, false, u"Global\\Service"));
    UniqueHandle roots(CreateEvent(false, false, u"Session\\7\\Roots"));
    UniqueHandle theirs(CreateEvent(false, false, u"Session\\8\\Theirs"));
    ASSERT_TRUE(service && roots && theirs);
    // An object of a third user, planted in the session's folder.
    const std::string stranger = SessionPath(kSession, "Stranger");
    ASSERT_EQ(::mkfifo(stranger.c_str(), 0666), 0);
    ASSERT_EQ(::chown(stranger.c_str(), 65533, 65533), 0);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = plat::testing::StartAsUid(kNobody, "SyncNamespaces.DISABLED_AsNobody", {}, ready[1]);
    ::close(ready[1]);
    char byte = 0;
    const bool waiting = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (waiting) {
        EXPECT_TRUE(SetEvent(roots.get()));
    }
    EXPECT_EQ(plat::testing::WaitForTestProcess(child), 0);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(Exists(root.Path() + "/run/Mine"));
    EXPECT_FALSE(Exists(root.Path() + "/run/Mine.mutex"));
    EXPECT_FALSE(Exists(SessionPath(8, "Mine")));
}

} // namespace
