// The service's COM endpoint under a hostile local user, end to end: the built
// service as scripts/run.sh runs it in a fresh state root, and this program's
// helpers as uid 65534 (the user every local account can be): a peer that
// writes garbage, one that pipelines calls and never reads, one that holds
// 1,200 connections, one that holds its most blocked calls, one that registers
// 100,000 state-change notifiers. Root's kqxctl and an agent's registration are
// served meanwhile, the service's memory stays bounded, and its log names the
// uid. Each test records its figures (the service's resident memory, root's
// answer time) as test properties.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.capnp.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/service/tests/hostile/ServiceUnderAttack.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/NeverReadingPeer.h"
#include "platform/com/remote/testsupport/RawFrames.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/stateroot/StateRoot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace hostile;

// ---------------------------------------------------------------------------
// The helpers, as uid 65534.

TEST(HostilePeer, DISABLED_Garbage)
{
    if (Role() != "garbage") GTEST_SKIP();
    const int fd = ConnectToService();
    ASSERT_GE(fd, 0);
    const std::string garbage(64, '\xFF');
    ASSERT_EQ(64, ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL));
    pollfd closed{fd, POLLIN, 0};
    char sink[256];
    while (::poll(&closed, 1, 60000) == 1 && ::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
    Say('d');
}

// 100,000 GetProfile calls pipelined on an activation, never a byte read;
// finished at once each, or never.
TEST(HostilePeer, DISABLED_NeverRead)
{
    const std::string role = Role();
    if (role != "never-read" && role != "never-read-finishing") GTEST_SKIP();
    const bool finishing = role == "never-read-finishing";
    const int fd = ConnectToService();
    ASSERT_GE(fd, 0);
    using namespace plat::remote::testing;
    NeverReadingPeer peer(fd, 100002, [finishing](std::uint64_t i) {
        if (i == 0) return BootstrapFrame();
        if (i == 1) return ActivateFrame(1, CLSID_KestrovaQXService, IVrexProperties::kIID);
        const auto question = static_cast<std::uint32_t>(i);
        std::string frame = PipelinedCallFrame(question, 1, capnp::typeId<kqx::wire::VrexProperties>(), 0,
                                               [](capnp::AnyPointer::Builder params) { params.initAsAnyStruct(0, 0); });
        if (finishing) frame += FinishFrame(question);
        return frame;
    });
    Say('r');
    AwaitEnd();
}

// 1,200 connections held; one the service kept a while and then closed is
// opened again, one it closed at once (refused) is not.
TEST(HostilePeer, DISABLED_HoldConnections)
{
    if (Role() != "hold-connections") GTEST_SKIP();
    RaiseDescriptors();
    struct Held {
        int fd;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Held> held;
    for (int i = 0; i < 1200; ++i) {
        const int fd = ConnectToService();
        ASSERT_GE(fd, 0) << i;
        held.push_back({fd, std::chrono::steady_clock::now()});
    }
    Say('r');
    for (;;) {
        std::vector<pollfd> waits{{3, POLLIN, 0}};
        for (const Held& h : held) waits.push_back({h.fd, POLLIN, 0});
        if (::poll(waits.data(), waits.size(), -1) < 0) continue;
        if (waits[0].revents != 0) break;
        std::vector<Held> next;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (waits[i + 1].revents == 0) {
                next.push_back(held[i]);
                continue;
            }
            ::close(held[i].fd);
            if (std::chrono::steady_clock::now() - held[i].since < 1s) continue; // refused
            if (const int fd = ConnectToService(); fd >= 0) next.push_back({fd, std::chrono::steady_clock::now()});
        }
        held.swap(next);
    }
    for (const Held& h : held) ::close(h.fd);
}

// Two connections, sixteen GetSessionDocStatus calls of its own session on each,
// every one waiting as long as the service lets it: 'r' once those the service
// refused came back, 'd' when the first of the others does.
TEST(HostilePeer, DISABLED_BlockCalls)
{
    if (Role() != "block-calls") GTEST_SKIP();
    RegisterServiceInterfaces();
    std::vector<std::unique_ptr<plat::remote::CRemotingRuntime>> runtimes;
    std::vector<CComPtr<IClientStatus>> objects;
    for (int i = 0; i < 2; ++i) {
        runtimes.push_back(std::make_unique<plat::remote::CRemotingRuntime>());
        CComPtr<IClientStatus> status;
        ASSERT_EQ(S_OK, runtimes.back()->CreateInstance(CLSID_KestrovaQXService, IClientStatus::kIID, status.ReceiveVoid()));
        objects.push_back(status);
    }
    std::mutex mutex;
    std::condition_variable returned;
    int refused = 0, answered = 0;
    std::vector<std::thread> callers;
    for (auto& status : objects) {
        for (int i = 0; i < 16; ++i) {
            callers.emplace_back([&, status] {
                plat::CCallDeadline deadline(std::chrono::hours(1));
                std::int32_t found = 0, time = 0;
                BSTR folder;
                const HRESULT hr = status->GetSessionDocStatus(plat::sec::kSimulatedConsoleSessionId, &found, &time, &folder);
                std::lock_guard lock(mutex);
                (hr == RPC_E_SERVERCALL_RETRYLATER ? refused : answered)++;
                returned.notify_all();
            });
        }
    }
    {
        std::unique_lock lock(mutex);
        // Its uid's share with its one session: 16 calls and 4 for the session,
        // of which its agent's call in progress, when it has one, takes one.
        returned.wait(lock, [&] { return refused >= 12; });
    }
    Say('r');
    {
        std::unique_lock lock(mutex);
        returned.wait(lock, [&] { return answered > 0; });
    }
    // The test may be done already and gone from its end.
    [[maybe_unused]] const ssize_t told = ::send(3, "d", 1, MSG_NOSIGNAL);
    AwaitEnd();
    runtimes.clear();
    for (auto& caller : callers) caller.join();
}

// The session's agent as its user can make it behave (it runs as that user,
// who may take it over with a debugger): says its pid as a line, and once told
// 'g' (the test has given it the agent's launch record) opens 300 connections,
// each with a bootstrap, and says how many the service kept as a line.
TEST(HostilePeer, DISABLED_AgentConnections)
{
    if (Role() != "agent-connections") GTEST_SKIP();
    RaiseDescriptors();
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const ssize_t told = ::send(3, pid.data(), pid.size(), MSG_NOSIGNAL);
    ASSERT_EQ('g', ReadByte(3));
    const std::string bootstrap = plat::remote::testing::BootstrapFrame();
    std::vector<int> sockets;
    for (int i = 0; i < 300; ++i) {
        const int fd = ConnectToService();
        ASSERT_GE(fd, 0) << i;
        sockets.push_back(fd);
        // One refused is closed already: what it answers tells.
        [[maybe_unused]] const ssize_t sent = ::send(fd, bootstrap.data(), bootstrap.size(), MSG_NOSIGNAL);
    }
    int kept = 0;
    for (int fd : sockets) {
        pollfd readable{fd, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&readable, 1, static_cast<int>(plat::testing::kHangGuard.count())));
        char probe;
        kept += ::recv(fd, &probe, 1, MSG_PEEK) > 0 ? 1 : 0;
    }
    const std::string line = std::to_string(kept) + "\n";
    [[maybe_unused]] const ssize_t said = ::send(3, line.data(), line.size(), MSG_NOSIGNAL);
    AwaitEnd();
    for (int fd : sockets) ::close(fd);
}

// A query object of the user's own: never asked in these tests.
class CUsersNotifier final : public CUnknownImpl<IStateChangeQuery> {
public:
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY, std::int32_t* answer) override
    {
        *answer = 0;
        return S_OK;
    }
};

// The service's answer to registering more notifiers than the uid's share.
constexpr HRESULT kNotifierShareSpent = static_cast<HRESULT>(0x80070718u);

// 20 connections side by side, each registering 5,000 distinct notifiers; says
// "<accepted> <refused past the share> <other answers>" as a line. Once told
// 'c' it closes every connection, then registers one more on a new connection
// until the service takes it (so it has let go of the closed connections'
// notifiers), and says "<its answer>" as a line.
TEST(HostilePeer, DISABLED_Notifiers)
{
    if (Role() != "notifiers") GTEST_SKIP();
    RegisterServiceInterfaces();
    RegisterStateChangeInterfaces();
    constexpr int kConnections = 20, kEach = 5000;
    std::vector<std::unique_ptr<plat::remote::CRemotingRuntime>> runtimes;
    std::vector<CComPtr<ISessionNotify>> notifies;
    for (int i = 0; i < kConnections; ++i) {
        runtimes.push_back(std::make_unique<plat::remote::CRemotingRuntime>());
        CComPtr<ISessionNotify> notify;
        ASSERT_EQ(S_OK, runtimes.back()->CreateInstance(CLSID_KestrovaQXService, ISessionNotify::kIID, notify.ReceiveVoid()));
        notifies.push_back(notify);
    }
    std::atomic<int> accepted = 0, refused = 0, other = 0;
    // Kept until the connections close: every registration gives a new object.
    std::vector<std::vector<CComPtr<CUsersNotifier>>> objects(kConnections);
    // Two connections in turn a caller: ten calls at a time stay within the
    // uid's share of running calls, beside its agent's.
    std::vector<std::thread> callers;
    for (int first = 0; first < kConnections; first += 2) {
        callers.emplace_back([&, first] {
            for (int c = first; c < first + 2; ++c) {
                for (int i = 0; i < kEach; ++i) {
                    objects[c].push_back(MakeComObject<CUsersNotifier>());
                    const HRESULT hr = notifies[c]->AddStateChangeNotifier(objects[c].back().Get());
                    (hr == S_OK ? accepted : hr == kNotifierShareSpent ? refused : other)++;
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    const std::string counts =
        std::to_string(accepted.load()) + " " + std::to_string(refused.load()) + " " + std::to_string(other.load()) + "\n";
    [[maybe_unused]] const ssize_t said = ::send(3, counts.data(), counts.size(), MSG_NOSIGNAL);
    ASSERT_EQ('c', ReadByte(3));
    notifies.clear();
    runtimes.clear();
    objects.clear();
    // Refused for as long as the closed connections' notifiers hold the share.
    plat::remote::CRemotingRuntime runtime;
    CComPtr<ISessionNotify> notify;
    ASSERT_EQ(S_OK, runtime.CreateInstance(CLSID_KestrovaQXService, ISessionNotify::kIID, notify.ReceiveVoid()));
    auto last = MakeComObject<CUsersNotifier>();
    HRESULT hr = notify->AddStateChangeNotifier(last.Get());
    for (const auto end = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
         hr == kNotifierShareSpent && std::chrono::steady_clock::now() < end;
         hr = notify->AddStateChangeNotifier(last.Get())) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string answer = std::to_string(static_cast<std::uint32_t>(hr)) + "\n";
    [[maybe_unused]] const ssize_t told = ::send(3, answer.data(), answer.size(), MSG_NOSIGNAL);
    AwaitEnd();
}

// ---------------------------------------------------------------------------
// The tests, as root

// The agent's process as the service's log names it on its registration.
pid_t RegisteredAgent(const std::string& log)
{
    const std::size_t line = log.find("Received a callback interface from KestrovaSession.exe");
    if (line == std::string::npos) return -1;
    const std::size_t at = log.find("Process ID=", line);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + std::strlen("Process ID="));
}

class HostileUserTest : public ServiceUnderAttack {
protected:
    void TearDown() override
    {
        EndHelper();
        ServiceUnderAttack::TearDown();
    }

    // A helper as uid 65534 in the role; its first byte awaited when one is named.
    void StartHelper(const std::string& test, const std::string& role, char first = 0)
    {
        m_helper.emplace(kHostileUid, test, role);
        ASSERT_TRUE(m_helper->Started());
        if (first != 0) {
            ASSERT_EQ(first, m_helper->Read()) << Everything();
        }
    }
    // Ends the helper (closing its link) and waits for it; its exit code.
    int EndHelper()
    {
        const int code = m_helper ? m_helper->End() : 0;
        m_helper.reset();
        return code;
    }
    // The agent and its hook library where an installer puts them, registered.
    bool InstallAgent() { return programtest::InstallAgent(root, KESTROVA_SESSION_PATH, TEMBRIXO_PATH); }

    std::optional<Helper> m_helper;
};

// A frame of garbage from another user: its connection goes, and the service's
// log says so in one line that names the uid.
TEST_F(HostileUserTest, AGarbageFrameGivesOneLineNamingTheUid)
{
    StartService();
    StartHelper("HostilePeer.DISABLED_Garbage", "garbage", 'd');
    ASSERT_TRUE(AwaitLog("uid 65534")) << Everything();
    EXPECT_EQ(1u, Lines(Log(), {"uid 65534"})) << Log();
    EXPECT_EQ(1u, Lines(Log(), {"Closed the connection with the client (uid 65534"})) << Log();
}

// Another user pipelines 100,000 calls and never reads the answers, finishing
// each at once or never: held at its flow limit either way (the answers fill it
// before the unfinished calls reach theirs). The service's memory stays within
// 64 MiB of where it started and root is answered meanwhile.
TEST_F(HostileUserTest, APeerThatNeverReadsLeavesTheServiceBoundedAndRootAnswered)
{
    struct Case {
        const char* role;
        const char* line;
    };
    std::size_t runs = 0;
    for (const Case& c : {Case{"never-read-finishing", "Holding the calls of the client (uid 65534"},
                          Case{"never-read", "Holding the calls of the client (uid 65534"}}) {
        SCOPED_TRACE(c.role);
        // A service of its own each: its memory measured from its own start.
        StartService({}, {}, ++runs);
        const long before = ResidentKiB(m_service);
        StartHelper("HostilePeer.DISABLED_NeverRead", c.role, 'r');
        ASSERT_TRUE(AwaitLog(c.line, runs)) << Everything();
        std::chrono::milliseconds took{};
        EXPECT_TRUE(RootStatus(&took)) << testsupport::ReadFileText(root.Root().Join("kqxctl.txt"));
        const long during = ResidentKiB(m_service);
        EXPECT_LT(during - before, 64 * 1024) << "from " << before << " KiB";
        ::testing::Test::RecordProperty(std::string(c.role) + "_rss_before_kib", static_cast<int>(before));
        ::testing::Test::RecordProperty(std::string(c.role) + "_rss_during_kib", static_cast<int>(during));
        ::testing::Test::RecordProperty(std::string(c.role) + "_root_status_ms", static_cast<int>(took.count()));
        EndHelper();
        StopService();
    }
}

// Another user opens 1,200 connections and holds them: root's kqxctl status is
// answered, the agent of that very user's session registers, and the log names
// the uid.
TEST_F(HostileUserTest, AUsersHeldConnectionsLeaveRootAndItsAgentServed)
{
    ASSERT_TRUE(InstallAgent()) << testsupport::ReadFileText(root.Output());
    StartService();
    StartHelper("HostilePeer.DISABLED_HoldConnections", "hold-connections", 'r');
    ASSERT_TRUE(AwaitLog("Refused a connection of uid 65534")) << Everything();
    std::chrono::milliseconds took{};
    EXPECT_TRUE(RootStatus(&took)) << testsupport::ReadFileText(root.Root().Join("kqxctl.txt"));
    ::testing::Test::RecordProperty("root_status_ms", static_cast<int>(took.count()));
    // The session's agent is that user's too; the service starts it at its next
    // look at the sessions (a minute of the test root's at most), and it registers.
    ASSERT_TRUE(Kplat({"session", "logon", Account()})) << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitLog(kRegisteredLine, 1, plat::ScheduledPeriod(1min) + plat::testing::kHangGuard)) << Everything();
}

// A user with a session makes its own agent (a process of that user's with
// the agent's launch record) open 300 connections: they are that user's and
// stop at its share with its one session (32, and 10 for the session), the
// refusal names the uid, and root's kqxctl status is answered meanwhile.
TEST_F(HostileUserTest, AUsersOwnAgentHoldsNoMoreThanItsUsersShareAndRootIsAnswered)
{
    ASSERT_TRUE(Kplat({"session", "logon", Account()})) << testsupport::ReadFileText(root.Output());
    StartService();
    StartHelper("HostilePeer.DISABLED_AgentConnections", "agent-connections");
    const pid_t agent = std::atoi(m_helper->ReadLine().c_str());
    ASSERT_GT(agent, 0) << Everything();
    ASSERT_EQ(ERROR_SUCCESS, plat::sec::WriteLaunchRecord(static_cast<DWORD>(agent), plat::sec::kSimulatedConsoleSessionId));
    ASSERT_TRUE(plat::sec::LaunchedSessionOf(static_cast<DWORD>(agent)).has_value());
    m_helper->Tell('g');
    const int kept = std::atoi(m_helper->ReadLine().c_str());
    EXPECT_GT(kept, 0) << Everything();
    EXPECT_LE(kept, 42) << Everything();
    EXPECT_TRUE(AwaitLog("Refused a connection of uid 65534")) << Everything();
    const std::string log = Log();
    EXPECT_EQ(Lines(log, {"Refused a connection of uid 65534"}),
              Lines(log, {"Refused a connection of uid 65534", "its uid has 42 connections open"}))
        << log;
    std::chrono::milliseconds took{};
    EXPECT_TRUE(RootStatus(&took)) << testsupport::ReadFileText(root.Root().Join("kqxctl.txt"));
    EXPECT_EQ(0u, Lines(Log(), {"Refused a connection of uid 0"})) << Log();
    ::testing::Test::RecordProperty("agent_connections_kept", kept);
    ::testing::Test::RecordProperty("root_status_ms", static_cast<int>(took.count()));
    plat::sec::RemoveLaunchRecord(static_cast<DWORD>(agent));
}

// Another user's calls that block (each waits on its session's stopped agent)
// hold its share of the workers and no more: root's call is answered while they
// wait.
TEST_F(HostileUserTest, AUsersBlockedCallsLeaveRootAnswered)
{
    ASSERT_TRUE(InstallAgent()) << testsupport::ReadFileText(root.Output());
    ASSERT_TRUE(Kplat({"session", "logon", Account()})) << testsupport::ReadFileText(root.Output());
    StartService();
    ASSERT_TRUE(AwaitLog(kRegisteredLine)) << Everything();
    const pid_t agent = RegisteredAgent(Log());
    ASSERT_GT(agent, 0) << Log();
    ASSERT_EQ(0, ::kill(agent, SIGSTOP));
    StartHelper("HostilePeer.DISABLED_BlockCalls", "block-calls", 'r');
    EXPECT_TRUE(AwaitLog("20 calls of its uid are running")) << Everything();
    // Root's own call, a reader of the client's state. (Not kqxctl: its
    // IsOverrideAllowed waits for the state-change manager, which the stopped
    // agent holds up by itself whenever the manager is calling the agents.)
    RegisterServiceInterfaces();
    plat::remote::CRemotingRuntime runtime;
    CComPtr<IClientStatus> status;
    ASSERT_EQ(S_OK, runtime.CreateInstance(CLSID_KestrovaQXService, IClientStatus::kIID, status.ReceiveVoid()));
    const auto start = std::chrono::steady_clock::now();
    ClientStatusBytes record{};
    EXPECT_EQ(S_OK, status->GetClientStatus(&record));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::testing::Test::RecordProperty("root_call_ms", static_cast<int>(took.count()));
    pollfd done{m_helper->Link(), POLLIN, 0};
    EXPECT_EQ(0, ::poll(&done, 1, 0)) << "root was answered only after that user's calls\n" << Everything();
    ::kill(agent, SIGCONT);
}

// A user with a session registers 100,000 distinct notifiers over 20
// connections side by side: the uid keeps its share of 4 and the rest are
// refused past it; once the connections close their notifiers go, and the
// service's memory is back within 16 MiB of where it started.
TEST_F(HostileUserTest, AUsersNotifiersStopAtItsShareAndGoWithTheirConnections)
{
    ASSERT_TRUE(Kplat({"session", "logon", Account()})) << testsupport::ReadFileText(root.Output());
    StartService();
    const long before = ResidentKiB(m_service);
    StartHelper("HostilePeer.DISABLED_Notifiers", "notifiers");
    std::istringstream counts(m_helper->ReadLine());
    int accepted = -1, refused = -1, other = -1;
    counts >> accepted >> refused >> other;
    const long during = ResidentKiB(m_service);
    // The share is the uid's: the session's own agent may hold one of the four.
    EXPECT_GE(accepted, 3) << Everything();
    EXPECT_LE(accepted, 4) << Everything();
    EXPECT_EQ(100000 - accepted, refused) << Everything();
    EXPECT_EQ(0, other) << Everything();
    EXPECT_TRUE(AwaitLog("Refused a state-change notifier of uid 65534")) << Everything();
    m_helper->Tell('c');
    // The service took one more only once the closed connections' had gone,
    // and they went with their connections: no power change (the test root's
    // idle suspend comes about every other minute of it) ever asked one of them.
    EXPECT_EQ("0", m_helper->ReadLine()) << Everything();
    EXPECT_EQ(0u, Lines(Log(), {"could not be asked about the power change"})) << Log();
    const long after = ResidentKiB(m_service);
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVA_HOSTILE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVA_HOSTILE_SANITIZED 1
#endif
#ifndef KESTROVA_HOSTILE_SANITIZED
    // A sanitizer's allocator keeps what was freed (and its shadow), so the
    // resident size says nothing of the service's own there.
    EXPECT_LT(after - before, 16 * 1024) << "from " << before << " KiB, " << during << " KiB with the connections open";
#endif
    ::testing::Test::RecordProperty("rss_before_kib", static_cast<int>(before));
    ::testing::Test::RecordProperty("rss_during_kib", static_cast<int>(during));
    ::testing::Test::RecordProperty("rss_after_kib", static_cast<int>(after));
}

} // namespace
