// The service's COM endpoint shared by many users, end to end: the built
// service as scripts/run.sh runs it in a fresh state root. A user (uid 65534)
// that sends 32 messages of 8 MiB and never ends them holds a bounded part of
// the service's memory, all of which it gives back; a program that keeps its
// connection between its calls (a status window) sees it closed without a
// warning and connects again; on a machine of 500 sessions, 500 users each
// connect and call while uid 65534 holds its whole share. Root's kqxctl is
// answered meanwhile. Each test records its figures as test properties.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include "common/testsupport/AwaitFile.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.capnp.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/service/tests/hostile/ServiceUnderAttack.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/NeverReadingPeer.h"
#include "platform/com/remote/testsupport/RawFrames.h"
#include "platform/stateroot/StateRoot.h"

namespace users_shares {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plat::remote::testing::ActivateFrame;
using plat::remote::testing::BootstrapFrame;
using plat::remote::testing::NeverReadingPeer;
using plat::remote::testing::PipelinedCallFrame;

using namespace hostile;
constexpr uid_t kFirstUser = 60001;
constexpr int kUsers = 500;

// ---------------------------------------------------------------------------
// The helpers

void SendAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Reads messages until the Return of the question: its hr (that of
// GetClientStatus), or 1 when the connection ended first.
std::int32_t AwaitStatusReturn(int fd, std::uint32_t question)
{
    kj::FdInputStream input(fd);
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(plat::testing::kHangGuard.count())) != 1) return 1;
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK) <= 0) return 1;
        capnp::InputStreamMessageReader reader(input);
        auto message = reader.getRoot<capnp::rpc::Message>();
        if (!message.isReturn() || message.getReturn().getAnswerId() != question) continue;
        auto answer = message.getReturn();
        if (!answer.isResults()) return 1;
        return answer.getResults().getContent().getAs<kqx::wire::ClientStatus::GetClientStatusResults>().getHr();
    }
}

// A GetClientStatus call on the IClientStatus activated by question 1.
std::string StatusCallFrame(std::uint32_t question)
{
    return PipelinedCallFrame(question, 1, capnp::typeId<kqx::wire::ClientStatus>(), 2,
                              [](capnp::AnyPointer::Builder params) { params.initAsAnyStruct(0, 0); });
}

// 32 connections, each activating IClientStatus and sending 7.9 MiB of a call
// that says 8 MiB: 'w' as each wrote all it sends. Told 'c', it closes them
// and opens 32 again until the service keeps every one of them (its uid's
// whole share: the service let the first ones go), then says 'k'.
TEST(SharesPeer, DISABLED_PartialMessages)
{
    if (Role() != "partial") GTEST_SKIP();
    auto frame = [](std::uint64_t i) -> std::string {
        if (i == 0) return BootstrapFrame();
        if (i == 1) return ActivateFrame(1, CLSID_KestrovaQXService, IClientStatus::kIID);
        const std::string call = PipelinedCallFrame(2, 1, capnp::typeId<kqx::wire::ClientStatus>(), 2,
                                                    [](capnp::AnyPointer::Builder params) {
                                                        params.initAs<capnp::Data>((8u << 20) - (64u << 10));
                                                    });
        return call.substr(0, call.size() - (100u << 10));
    };
    {
        std::vector<std::unique_ptr<NeverReadingPeer>> peers;
        for (int i = 0; i < 32; ++i) {
            const int fd = ConnectToService();
            ASSERT_GE(fd, 0);
            peers.push_back(std::make_unique<NeverReadingPeer>(fd, 3, frame, [] { Say('w'); }));
        }
        if (ReadByte(3) != 'c') return;
    }
    std::vector<int> kept;
    while (kept.size() < 32) {
        const int fd = ConnectToService();
        ASSERT_GE(fd, 0);
        SendAll(fd, BootstrapFrame());
        pollfd readable{fd, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&readable, 1, static_cast<int>(plat::testing::kHangGuard.count())));
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK) > 0) {
            kept.push_back(fd);
        } else {
            ::close(fd); // refused: the service still counts an earlier one
        }
    }
    Say('k');
    AwaitEnd();
    for (int fd : kept) ::close(fd);
}

// A program that keeps its connection between its calls, as the status window
// does: a call, its object released; told 'g', its refresh ('o' when answered).
TEST(SharesPeer, DISABLED_StatusWindow)
{
    if (Role() != "status-window") GTEST_SKIP();
    RegisterServiceInterfaces();
    plat::remote::CRemotingRuntime runtime;
    auto refresh = [&runtime]() {
        CComPtr<IClientStatus> status;
        HRESULT hr = runtime.CreateInstance(CLSID_KestrovaQXService, IClientStatus::kIID, status.ReceiveVoid());
        ClientStatusBytes record{};
        if (SUCCEEDED(hr)) hr = status->GetClientStatus(&record);
        return hr;
    };
    ASSERT_EQ(S_OK, refresh());
    Say('r');
    ASSERT_EQ('g', ReadByte(3));
    Say(refresh() == S_OK ? 'o' : 'f');
    AwaitEnd();
}

// Opens 1,200 connections and holds them, making no call: 'r' once they are
// open.
TEST(SharesPeer, DISABLED_HoldConnections)
{
    if (Role() != "hold") GTEST_SKIP();
    RaiseDescriptors();
    std::vector<int> held;
    for (int i = 0; i < 1200; ++i) {
        const int fd = ConnectToService();
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    Say('r');
    AwaitEnd();
    for (int fd : held) ::close(fd);
}

// As root, one connection for each of the users kFirstUser.., each made with
// that uid and gid as the process's effective ones (so the service's peer
// credentials are that user's) and no other group: on each, IClientStatus
// activated and GetClientStatus called. Writes how many answered S_OK as a
// line. Told 'c', calls once more on each and writes the count again.
TEST(SharesPeer, DISABLED_ManyUsers)
{
    if (Role() != "many-users") GTEST_SKIP();
    RaiseDescriptors();
    ASSERT_EQ(0, ::setgroups(0, nullptr));
    std::vector<int> sockets;
    for (int i = 0; i < kUsers; ++i) {
        const uid_t uid = kFirstUser + static_cast<uid_t>(i);
        ASSERT_EQ(0, ::setegid(uid));
        ASSERT_EQ(0, ::seteuid(uid));
        const int fd = ConnectToService();
        ASSERT_EQ(0, ::seteuid(0));
        ASSERT_EQ(0, ::setegid(0));
        ASSERT_GE(fd, 0) << uid;
        sockets.push_back(fd);
        SendAll(fd, BootstrapFrame() + ActivateFrame(1, CLSID_KestrovaQXService, IClientStatus::kIID) + StatusCallFrame(2));
    }
    auto report = [](int answered) {
        const std::string line = std::to_string(answered) + "\n";
        [[maybe_unused]] const ssize_t told = ::send(3, line.data(), line.size(), MSG_NOSIGNAL);
    };
    int answered = 0;
    for (int fd : sockets) answered += AwaitStatusReturn(fd, 2) == S_OK ? 1 : 0;
    report(answered);
    ASSERT_EQ('c', ReadByte(3));
    for (int fd : sockets) SendAll(fd, StatusCallFrame(3));
    answered = 0;
    for (int fd : sockets) answered += AwaitStatusReturn(fd, 3) == S_OK ? 1 : 0;
    report(answered);
    AwaitEnd();
    for (int fd : sockets) ::close(fd);
}

// ---------------------------------------------------------------------------
// The tests, as root

// The times the service's remoting loop thread was switched to so far (each a
// wake-up of it).
long LoopWakeUps(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    long wakes = -1;
    while (dirent* e = ::readdir(dir)) {
        const std::string task = tasks + "/" + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != "remoting-loop") continue;
        std::ifstream status(task + "/status");
        wakes = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                wakes += std::stol(line.substr(line.find(':') + 1));
        }
    }
    ::closedir(dir);
    return wakes;
}

using UsersSharesTest = ServiceUnderAttack;

// A user sends 32 messages of 8 MiB on as many connections and ends none: the
// service reads those its uid's budget holds (two) and leaves the rest
// unread, growing by less than 64 MiB; once that user's connections are gone,
// its memory is back within 16 MiB of where it started. Root is answered meanwhile.
TEST_F(UsersSharesTest, AUsersPartlySentMessagesHoldABoundedPartOfTheServiceWhichComesBack)
{
    StartService();
    // Measured from a service that has served root once (the code and the
    // allocator's first blocks that takes are no user's doing).
    std::chrono::milliseconds took{};
    ASSERT_TRUE(RootStatus(&took)) << testsupport::ReadFileText(root.Root().Join("kqxctl.txt"));
    const long before = ResidentKiB(m_service);
    Helper peer(kHostileUid, "SharesPeer.DISABLED_PartialMessages", "partial");
    ASSERT_TRUE(peer.Started());
    for (int i = 0; i < 2; ++i) ASSERT_EQ('w', peer.Read()) << Everything();
    ASSERT_TRUE(AwaitLog("bytes from the client (uid 65534")) << Everything();
    EXPECT_GE(Lines(Log(), {"Holding a message of", "bytes of its uid's messages"}), 1u) << Log();
    const long during = ResidentKiB(m_service);
    EXPECT_LT(during - before, 64 * 1024) << "from " << before << " KiB";
    EXPECT_TRUE(RootStatus(&took)) << testsupport::ReadFileText(root.Root().Join("kqxctl.txt"));

    peer.Tell('c');
    // (As it closes its connections one by one, the service lets in the next.)
    char said = peer.Read();
    while (said == 'w') said = peer.Read();
    ASSERT_EQ('k', said) << Everything();
    const long after = ResidentKiB(m_service);
    EXPECT_LT(std::labs(after - before), 16 * 1024) << "from " << before << " KiB";
    ::testing::Test::RecordProperty("rss_before_kib", static_cast<int>(before));
    ::testing::Test::RecordProperty("rss_during_kib", static_cast<int>(during));
    ::testing::Test::RecordProperty("rss_after_kib", static_cast<int>(after));
    ::testing::Test::RecordProperty("root_status_ms", static_cast<int>(took.count()));
}

// The status window of a session, left open: its connection, idle, is closed
// with no warning in the service's log (here after 2 s, the test's setting,
// not the half minute a user's window waits), and its refresh is answered.
TEST_F(UsersSharesTest, AStatusWindowLeftOpenHasItsIdleConnectionClosedWithoutAWarning)
{
    StartService({}, {"KESTROVA_REMOTING_IDLE_SECONDS=2"});
    Helper window(kHostileUid, "SharesPeer.DISABLED_StatusWindow", "status-window");
    ASSERT_TRUE(window.Started());
    ASSERT_EQ('r', window.Read()) << Everything();
    ASSERT_TRUE(AwaitLog("no object and made no call for 2 s")) << Everything();
    window.Tell('g');
    EXPECT_EQ('o', window.Read()) << Everything();
    const std::string log = Log();
    EXPECT_EQ(1u, Lines(log, {" INFO ", "Closed the connection with the client (uid 65534", "made no call for 2 s"})) << log;
    EXPECT_EQ(0u, Lines(log, {" WARN ", "uid 65534"})) << log;
}

// A machine of 500 sessions (systemd-logind's records, in the service's own
// mount namespace), the users of none with an account here: each of 500
// users connects and calls, and stays connected and served, while uid 65534
// holds its whole share of connections and asks for 1,200 more, before them
// and after them. Root is answered meanwhile.
TEST_F(UsersSharesTest, FiveHundredUsersConnectAndCallWhileAnotherHoldsItsShare)
{
    const std::string logind = root.Root().Join("logind");
    fs::create_directories(logind + "/sessions");
    fs::create_directories(logind + "/seats");
    std::ofstream(logind + "/seats/seat0") << "IS_SEAT0=1\nACTIVE=c1\n";
    for (int i = 0; i < kUsers; ++i) {
        const uid_t uid = kFirstUser + static_cast<uid_t>(i);
        std::ofstream(logind + "/sessions/c" + std::to_string(i + 1))
            << "UID=" << uid << "\nUSER=user" << uid << "\nACTIVE=1\nSTATE=active\nREMOTE=1\nTYPE=x11\nCLASS=user\nAUDIT="
            << 0x3B000001u + static_cast<unsigned>(i) << "\nREALTIME=1767225600000000\n";
    }
    const programtest::RunEnd tried = programtest::Run({KESTROVA_LOGIND_RUN, logind, "/bin/true"}, root.Output());
    if (!tried.status || !WIFEXITED(*tried.status) || WEXITSTATUS(*tried.status) != 0)
        GTEST_SKIP() << "no mount namespace here: " << testsupport::ReadFileText(root.Output());
    StartService({KESTROVA_LOGIND_RUN, logind});
    ASSERT_TRUE(AwaitLog("Discovered new session.", kUsers)) << Everything();
    const long wakesBefore = LoopWakeUps(m_service);
    const auto start = std::chrono::steady_clock::now();

    Helper holding(kHostileUid, "SharesPeer.DISABLED_HoldConnections", "hold");
    ASSERT_TRUE(holding.Started());
    ASSERT_EQ('r', holding.Read());
    ASSERT_TRUE(AwaitLog("Refused a connection of uid 65534")) << Everything();

    Helper users(0, "SharesPeer.DISABLED_ManyUsers", "many-users");
    ASSERT_TRUE(users.Started());
    const auto connecting = std::chrono::steady_clock::now();
    EXPECT_EQ(std::to_string(kUsers), users.ReadLine()) << Everything();
    const auto connected = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connecting);

    Helper more(kHostileUid, "SharesPeer.DISABLED_HoldConnections", "hold");
    ASSERT_TRUE(more.Started());
    ASSERT_EQ('r', more.Read());
    std::chrono::milliseconds took{};
    EXPECT_TRUE(RootStatus(&took)) << testsupport::ReadFileText(root.Root().Join("kqxctl.txt"));
    users.Tell('c');
    EXPECT_EQ(std::to_string(kUsers), users.ReadLine()) << Everything();
    const std::string log = Log();
    // That user is held to its share, the users' total has room for all.
    EXPECT_EQ(Lines(log, {"Refused a connection of uid 65534"}),
              Lines(log, {"Refused a connection of uid 65534", "its uid has 32 connections open"}))
        << log;
    EXPECT_EQ(0u, Lines(log, {"Refused a connection of uid 600"})) << log;
    EXPECT_EQ(0u, Lines(log, {"Refused a call of the client (uid 600"})) << log;

    const long wakes = LoopWakeUps(m_service) - wakesBefore;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::testing::Test::RecordProperty("users_connected_and_answered_ms", static_cast<int>(connected.count()));
    ::testing::Test::RecordProperty("root_status_ms", static_cast<int>(took.count()));
    ::testing::Test::RecordProperty("rss_kib", static_cast<int>(ResidentKiB(m_service)));
    ::testing::Test::RecordProperty("loop_wakeups", static_cast<int>(wakes));
    ::testing::Test::RecordProperty("loop_wakeups_over_ms", static_cast<int>(elapsed.count()));
}

} // namespace users_shares
