#include "kestrovaqx/communication/Kestrova4Communication.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/communication/testsupport/ScriptedServer.h"
#include "kestrovaqx/communication/tests/MachineRig.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "pelluvin/TransportOptions.h"
#include "pelluvin/tests/TransportFixture.h"
#include "pelluvin/messages/ClientInfoMsg.h"
#include "pelluvin/messages/ConnectMsgs.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/VersionMsgs.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/machine/ADSystemInfo.h"

namespace {

using commtest::Bytes;
using commtest::FrameOf;
using commtest::MachineRig;
using commtest::ReceivedFrame;
using commtest::ScriptedServer;
using plat::testing::Ipv4;

class FixedRandom final : public plat::IRandom {
public:
    // 1000 % 59001 + 1000: a base delay of 2000 ms, and after a rejection the
    // same slot a minute past the server's minutes.
    std::uint32_t Next() override { return drawn.load(); }
    std::atomic<std::uint32_t> drawn{1000};
};

Bytes VersionReply(std::uint8_t major, std::uint8_t minor, std::uint8_t revision, std::int32_t build)
{
    CServerVersionMsg msg;
    msg.SetVersion({major, minor, revision, 0, build});
    return FrameOf(msg);
}

Bytes RejectReply(std::int32_t minutes)
{
    Bytes body(4);
    for (int i = 0; i < 4; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(minutes >> (8 * i));
    return FrameOf(CRejectConnectMsg::kType, body);
}

std::int32_t Int32At(const ConnectionInfoRecord& record, std::size_t offset)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(record[offset + i]) << (8 * i);
    return static_cast<std::int32_t>(v);
}

std::u16string TextAt(const ConnectionInfoRecord& record, std::size_t offset, std::size_t units)
{
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        const auto c = static_cast<char16_t>(record[offset + 2 * i] | (record[offset + 2 * i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

using ClockWait = CKestrova4Communication::ClockWait;

// A client with one adapter, the scripted server named in "ServerName" and
// "ServerPort", a manual clock and a base delay of 2000 ms.
class Connection : public ::testing::Test {
protected:
    explicit Connection(std::vector<plat::InterfaceAddress> addresses = {Ipv4("eno1", {192, 168, 1, 20},
                                                                               {255, 255, 255, 0})},
                        bool inDomain = true)
        : rig("desktop", std::move(addresses)), inDomain(inDomain)
    {
    }

    // The directory's answers (outside a domain each costs the client five waits).
    void SetMembership(std::u16string computer, std::u16string domain)
    {
        HKEY raw = nullptr;
        ASSERT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, plat::kADSystemInfoKey, 0, KEY_ALL_ACCESS, &raw, nullptr), 0);
        plat::RegKey membership(raw);
        for (auto [name, text] : {std::pair(u"ComputerName", computer), std::pair(u"DomainShortName", domain)}) {
            text.push_back(u'\0');
            ASSERT_EQ(plat::RegSetValueEx(membership.Get(), name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                          static_cast<DWORD>(2 * text.size())),
                      0);
        }
    }

    void SetUp() override
    {
        plat::SetClock(&clock);
        plat::SetRandom(&random);
        key = configvalues::OpenServiceKey(configvalues::kServiceKey, KEY_ALL_ACCESS, true);
        ASSERT_TRUE(key);
        SetServer(u"127.0.0.1", server.Port());
        if (inDomain) SetMembership(u"CN=PC1,DC=kestrova,DC=example", u"KESTROVA");
        store.Open(plat::AnsiToUtf16(std::getenv("KESTROVA_ROOT")), u"EventStore.dat");
        CSMsgLib::GetInstance().Startup(&factory, &forwarding);
        comm = MakeClient();
    }
    void TearDown() override
    {
        CSMsgLib::GetInstance().StopEventPump();
        comm->Stop();
        CSMsgLib::GetInstance().Shutdown();
        comm.reset();
        plat::SetRandom(nullptr);
        plat::SetClock(nullptr);
    }

    void SetServer(std::u16string host, std::uint32_t port)
    {
        host.push_back(u'\0');
        ASSERT_EQ(plat::RegSetValueEx(key, u"ServerName", REG_SZ, reinterpret_cast<const BYTE*>(host.data()),
                                      static_cast<DWORD>(2 * host.size())),
                  0);
        const DWORD value = port;
        ASSERT_EQ(plat::RegSetValueEx(key, u"ServerPort", REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    }

    std::unique_ptr<CKestrova4Communication> MakeClient()
    {
        auto client = std::make_unique<CKestrova4Communication>(forwarding);
        client->SetEventStore(&store);
        return client;
    }

    // Until the connection thread has begun its count-th wait of the kind (the
    // transport's own waits on the clock are not among them).
    void AwaitClockWait(ClockWait kind, std::uint64_t count)
    {
        ASSERT_TRUE(comm->ClockWaits(kind).AwaitAtLeast(count, plat::testing::kHangGuard));
    }
    std::uint64_t ClockWaitsInAll() const
    {
        std::uint64_t all = 0;
        for (std::size_t kind = 0; kind < static_cast<std::size_t>(ClockWait::Kinds); ++kind)
            all += comm->ClockWaits(static_cast<ClockWait>(kind)).Value();
        return all;
    }

    MachineRig rig;
    bool inDomain;
    testsupport::ScopedLogCapture capture;
    plat::ManualClock clock;
    FixedRandom random;
    plat::RegKey key;
    CEventStore store{&clock};
    ScriptedServer server;
    CMessageFactory factory;
    CSForwardingListener forwarding{nullptr};
    std::unique_ptr<CKestrova4Communication> comm;
};

TEST_F(Connection, Version5ServerGetsTheWholeExchange)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->Init();
    ASSERT_TRUE(server.AwaitFrames(4));
    const auto frames = server.Received();
    ASSERT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{36, 34, 42, 21}));

    CClientVersionMsg version;
    version.Deserialize(static_cast<std::int32_t>(frames[0].body.size()), frames[0].body.data());
    EXPECT_EQ(version.GetVersion().major, 5);
    EXPECT_EQ(version.GetVersion().build, 274);

    CClientConnect4Msg connect;
    connect.Deserialize(static_cast<std::int32_t>(frames[1].body.size()), frames[1].body.data());
    ASSERT_EQ(connect.Statuses.size(), 4u);
    EXPECT_EQ(connect.Statuses[0].Kind, ClientStatusEntry::PowerProfile);
    EXPECT_EQ(connect.Statuses[1].Kind, ClientStatusEntry::Monitoring);
    EXPECT_EQ(connect.Statuses[2].Kind, ClientStatusEntry::TraceLogging);
    EXPECT_EQ(connect.Statuses[2].Enabled, 1);
    EXPECT_EQ(connect.Statuses[3].Kind, ClientStatusEntry::AppProtection);
    EXPECT_TRUE(connect.HasData); // a fresh store has sent nothing yet
    EXPECT_EQ(connect.PreferredGroup, u"");
    EXPECT_EQ(connect.Version.major, 5);
    EXPECT_EQ(connect.Version.build, 274);

    CClientInfoMsg info;
    info.Deserialize(static_cast<std::int32_t>(frames[2].body.size()), frames[2].body.data());
    ASSERT_EQ(info.GetRecords().size(), 1u);
    EXPECT_EQ(info.GetRecords()[0].IpAddress, u"192.168.1.20");
    EXPECT_EQ(info.GetLocalAddress(), u"127.0.0.1");
    EXPECT_EQ(info.GetComputerName(), u"CN=PC1,DC=kestrova,DC=example");
    EXPECT_EQ(info.GetDomainName(), u"KESTROVA");

    CClientUserLoginMsg login;
    login.Deserialize(static_cast<std::int32_t>(frames[3].body.size()), frames[3].body.data());
    EXPECT_EQ(login.GetUserName(), u"KESTROVA\\alice");
    EXPECT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));

    ConnectionInfoRecord record;
    ASSERT_EQ(comm->GetConnectionInfo(&record), S_OK);
    EXPECT_EQ(Int32At(record, 0), 1);
    EXPECT_EQ(TextAt(record, 16, 32), u"127.0.0.1");
    EXPECT_EQ(Int32At(record, 80), server.Port());
    EXPECT_EQ(comm->GetConnectionInfo(nullptr), E_POINTER);
}

TEST_F(Connection, ClientInfoGoesOnlyToProtocolLevel5)
{
    const struct {
        std::uint8_t minor, revision;
        bool info;
    } cases[] = {{0, 3, false}, {0, 4, true}, {1, 0, true}};
    for (const auto& c : cases) {
        const std::size_t start = server.Received().size();
        server.Reply(CClientVersionMsg::kType, {VersionReply(4, c.minor, c.revision, 1)});
        auto client = MakeClient();
        client->Init();
        // The login goes out before the sequence is said complete.
        ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
        ASSERT_TRUE(server.AwaitFrames(start + (c.info ? 4 : 3)));
        client->Stop();
        std::vector<std::int32_t> types = server.ReceivedTypes();
        types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(start));
        EXPECT_EQ(types, c.info ? (std::vector<std::int32_t>{36, 34, 42, 21}) : (std::vector<std::int32_t>{36, 34, 21}))
            << "4." << int(c.minor) << "." << int(c.revision);
        capture->Clear();
    }
}

TEST_F(Connection, NoVersionAnswerClosesAndRetriesAfterTheBaseDelay)
{
    comm->Init();
    ASSERT_TRUE(server.AwaitFrames(1));
    AwaitClockWait(ClockWait::Version, 1);
    clock.AdvanceSeconds(60);
    ASSERT_TRUE(capture->AwaitContains("Server did not respond with its version; cannot complete connection sequence."));
    ASSERT_TRUE(server.AwaitClosed(1));
    ASSERT_TRUE(capture->AwaitContains("Retrying to connect to server in 2000 milliseconds"));
    AwaitClockWait(ClockWait::Delay, 1);
    EXPECT_EQ(server.Connections(), 1);
    clock.AdvanceSeconds(2);
    ASSERT_TRUE(server.AwaitConnections(2));
    ASSERT_TRUE(server.AwaitFrames(2));
    EXPECT_EQ(server.Received()[1].connection, 2);
}

TEST_F(Connection, RejectionWaitsTheServersMinutesCappedByTheMaximum)
{
    const struct {
        std::int32_t minutes;
        const char* delay;
    } cases[] = {{2, "in 180000 milliseconds"}, {15, "in 685000 milliseconds"}};
    int connections = 0;
    for (const auto& c : cases) {
        server.Reply(CClientVersionMsg::kType, {RejectReply(c.minutes)});
        auto client = MakeClient();
        client->Init();
        ASSERT_TRUE(capture->AwaitContains(std::string("Retrying to connect to server ") + c.delay)) << c.minutes;
        ++connections;
        EXPECT_TRUE(capture->Contains("Client has received a connection rejection from server"));
        EXPECT_TRUE(client->IsRejected());
        ConnectionInfoRecord record;
        ASSERT_EQ(client->GetConnectionInfo(&record), S_OK);
        EXPECT_EQ(Int32At(record, 0), 0);
        EXPECT_EQ(Int32At(record, 12), c.minutes);
        EXPECT_EQ(server.Connections(), connections);
        client->Stop();
        capture->Clear();
    }
}

// The first attempt, placed by no draw, counts from the base's slot: with
// every draw the same, the return comes a minute past the server's minutes.
TEST_F(Connection, RejectionDelayEndsAMinutePastTheServersMinutes)
{
    server.Reply(CClientVersionMsg::kType, {RejectReply(2)});
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("Retrying to connect to server in 180000 milliseconds"));
    AwaitClockWait(ClockWait::Delay, 1);
    clock.AdvanceSeconds(179);
    EXPECT_EQ(server.Connections(), 1);
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    clock.AdvanceSeconds(1);
    ASSERT_TRUE(server.AwaitConnections(2));
    ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
}

// A return after a rejection keeps to the slot of the draw that placed it; a
// completed connection counts from the base's slot again.
TEST_F(Connection, RejectionAfterACompletedConnectionCountsFromTheBase)
{
    server.Reply(CClientVersionMsg::kType, {RejectReply(2)});
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("Retrying to connect to server in 180000 milliseconds"));
    AwaitClockWait(ClockWait::Delay, 1);
    random.drawn = 30000; // 31 s from now on
    clock.AdvanceSeconds(180);
    ASSERT_TRUE(capture->AwaitContains("Retrying to connect to server in 209000 milliseconds"));
    AwaitClockWait(ClockWait::Delay, 2);

    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    clock.AdvanceSeconds(209);
    ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
    AwaitClockWait(ClockWait::Connection, 1);
    capture->Clear();
    server.Send(RejectReply(2));
    // From the base's 2 s to the draw's 31 s; from the last rejection's 31 s it
    // would be 180000.
    ASSERT_TRUE(capture->AwaitContains("Retrying to connect to server in 209000 milliseconds"));
}

// A rejection ends the attempt whichever message it answers: the server's
// minutes stand, in the delay and in the connection information.
void ExpectRejectionStands(CKestrova4Communication& client, testsupport::ScopedLogCapture& capture)
{
    ASSERT_TRUE(capture->AwaitContains("Retrying to connect to server in 180000 milliseconds"));
    EXPECT_TRUE(client.IsRejected());
    EXPECT_EQ(client.GetReconnectInterval(), 2u);
    ConnectionInfoRecord record;
    ASSERT_EQ(client.GetConnectionInfo(&record), S_OK);
    EXPECT_EQ(Int32At(record, 12), 2);
}

TEST_F(Connection, RejectionOfTheClientInfoKeepsTheServersMinutes)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    server.Reply(CClientInfoMsg::kType, {RejectReply(2)});
    comm->Init();
    ExpectRejectionStands(*comm, capture);
}

TEST_F(Connection, HoldWaitsForTheOperatorAndResumeReturnsToTheRegistry)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->Init();
    AwaitClockWait(ClockWait::Connection, 1);
    comm->Hold();
    ASSERT_TRUE(server.AwaitClosed(1));
    AwaitClockWait(ClockWait::Delay, 1);
    clock.AdvanceSeconds(2);
    ASSERT_TRUE(capture->AwaitContains("Waiting for connect from command line"));
    EXPECT_EQ(server.Connections(), 1);

    // A manual server ends the hold wait at once, without a delay.
    ScriptedServer manual;
    manual.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->ConnectTo(u"127.0.0.1", manual.Port());
    ASSERT_TRUE(manual.AwaitFrames(3));
    // The login went out on the first connection already.
    EXPECT_EQ(manual.ReceivedTypes(), (std::vector<std::int32_t>{36, 34, 42}));
    EXPECT_EQ(server.Connections(), 1);
    AwaitClockWait(ClockWait::Connection, 2);
    EXPECT_EQ(comm->ClockWaits(ClockWait::Hold).Value(), 1u);

    comm->ResumeAutomaticConnect();
    ASSERT_TRUE(manual.AwaitClosed(1));
    AwaitClockWait(ClockWait::Delay, 2);
    clock.AdvanceSeconds(10);
    ASSERT_TRUE(server.AwaitConnections(2));
}

TEST_F(Connection, UserLoginAfterTheFirstMinuteGoesOutAtOnce)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->Init();
    ASSERT_TRUE(server.AwaitFrames(4));
    clock.SetProcessAge(59 * plat::kTicksPerSecond);
    comm->OnUserLogin();
    clock.SetProcessAge(61 * plat::kTicksPerSecond);
    comm->OnUserLogin();
    ASSERT_TRUE(server.AwaitFrames(5));
    // The sends share one socket in order: the first logon sent nothing.
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{36, 34, 42, 21, 21}));
}

TEST_F(Connection, SettingsChangesAreReportedOnlyWhileConnected)
{
    server.Stop();
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("Failed to connect to server '127.0.0.1'"));
    // Disconnected: nothing goes out, and nothing is kept for later.
    comm->OnProfileSettingsChange(CProfileSettings());
    ASSERT_TRUE(comm->ReportsHandled().AwaitAtLeast(1, plat::testing::kHangGuard));
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    server.Restart();
    AwaitClockWait(ClockWait::Delay, 1);
    clock.AdvanceSeconds(2);
    ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));

    comm->OnProfileSettingsChange(CProfileSettings());
    ASSERT_TRUE(server.AwaitFrames(5));
    comm->OnAppProtSettingsChange(CAppProtSettings());
    ASSERT_TRUE(server.AwaitFrames(6));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{36, 34, 42, 21, 22, 35}));

    // The daily notice.
    comm->OnTimeToSendLogs();
    ASSERT_TRUE(server.AwaitFrames(7));
    EXPECT_EQ(server.Received().back().type, 8);
}

TEST_F(Connection, StopEndsTheDelayAtOnce)
{
    server.Stop();
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("Failed to connect to server '127.0.0.1'"));
    AwaitClockWait(ClockWait::Delay, 1);
    comm->Stop();
    EXPECT_FALSE(comm->Proxy().IsConnected());
}

TEST_F(Connection, StopWithTheTransportsShutDownEndsAConnectUnderWay)
{
    // A listener whose one-place queue is full leaves the next connect unanswered.
    using pelluvin::testing::Fd;
    Fd unanswering = pelluvin::testing::BoundSocket(SOCK_STREAM, true, 0);
    Fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = pelluvin::testing::Loopback(pelluvin::testing::LocalPort(unanswering.Get()));
    ASSERT_EQ(::connect(queued.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    SetServer(u"127.0.0.1", pelluvin::testing::LocalPort(unanswering.Get()));

    const std::uint64_t connects = pelluvin::Hooks().connectWaits.Value();
    comm->Init();
    ASSERT_TRUE(pelluvin::Hooks().connectWaits.AwaitAtLeast(connects + 1, plat::testing::kHangGuard));
    CSMsgLib::GetInstance().StopEventPump();
    comm->SignalStop();
    CSMsgLib::GetInstance().Shutdown();
    comm->Stop();
    // Ended by the shut-down, not by the connect's own time-out.
    const std::string cut = plat::Utf16ToUtf8(CSException(CS_LAYER_SHUTDOWN, 0).GetText());
    EXPECT_TRUE(capture->Contains("Failed to connect to server '127.0.0.1'"));
    EXPECT_TRUE(capture->Contains(cut)) << cut;
    EXPECT_FALSE(capture->Contains("Retrying to connect"));
}

TEST_F(Connection, NoServerIsSaidOnceUntilTheSettingChanges)
{
    SetServer(u"", 0);
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("Client does not have a valid server configured"));
    ASSERT_TRUE(comm->ServerSettingWaits().AwaitAtLeast(1, plat::testing::kHangGuard));
    // Asleep on the key, not on a timer.
    EXPECT_EQ(ClockWaitsInAll(), 0u);
    // Another value of the key changing wakes it: it reads again, says nothing new.
    const DWORD other = 7;
    ASSERT_EQ(plat::RegSetValueEx(key, u"KeepAliveInterval", REG_DWORD, reinterpret_cast<const BYTE*>(&other), 4), 0);
    ASSERT_TRUE(comm->ServerSettingWaits().AwaitAtLeast(2, plat::testing::kHangGuard));
    std::size_t said = 0;
    for (const auto& message : capture->Messages())
        said += message.find("does not have a valid server") != std::string::npos;
    EXPECT_EQ(said, 1u);
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    SetServer(u"127.0.0.1", server.Port());
    ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
}

TEST_F(Connection, StopEndsTheWaitForAServerSetting)
{
    SetServer(u"", 0);
    comm->Init();
    ASSERT_TRUE(comm->ServerSettingWaits().AwaitAtLeast(1, plat::testing::kHangGuard));
    comm->Stop();
    EXPECT_EQ(server.Connections(), 0);
}

class NoAdapter : public Connection {
protected:
    NoAdapter() : Connection({}) {}
};

TEST_F(NoAdapter, StopEndsTheAdapterWaitAtOnce)
{
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("No network connections detected."));
    ASSERT_TRUE(comm->AdapterWaits().AwaitAtLeast(1, plat::testing::kHangGuard));
    comm->Stop();
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(NoAdapter, AnAdapterAppearingEndsTheWait)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->Init();
    ASSERT_TRUE(comm->AdapterWaits().AwaitAtLeast(1, plat::testing::kHangGuard));
    // Asleep until the interfaces change, not on a timer.
    EXPECT_EQ(ClockWaitsInAll(), 0u);
    rig.Use(commtest::Fixture("desktop"), {Ipv4("eno1", {192, 168, 1, 20}, {255, 255, 255, 0})});
    ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
    EXPECT_EQ(comm->AdapterWaits().Value(), 1u);
}

class OutsideADomain : public Connection {
protected:
    OutsideADomain() : Connection({Ipv4("eno1", {192, 168, 1, 20}, {255, 255, 255, 0})}, false) {}
};

TEST_F(OutsideADomain, ClientInfoGoesOutWithoutDirectoryNamesAfterFiveTries)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->Init();
    ASSERT_TRUE(server.AwaitFrames(2));
    // One five-second wait after each of five tries.
    for (std::uint64_t wait = 1; wait <= 5; ++wait) {
        AwaitClockWait(ClockWait::Directory, wait);
        EXPECT_EQ(server.Received().size(), 2u);
        clock.AdvanceSeconds(5);
    }
    ASSERT_TRUE(server.AwaitFrames(3));
    const ReceivedFrame frame = server.Received()[2];
    ASSERT_EQ(frame.type, CClientInfoMsg::kType);
    CClientInfoMsg info;
    info.Deserialize(static_cast<std::int32_t>(frame.body.size()), frame.body.data());
    EXPECT_EQ(info.GetComputerName(), u"");
    EXPECT_EQ(info.GetDomainName(), u"");
    EXPECT_EQ(info.GetRecords().size(), 1u);
}

// Outside a domain the client information waits for the directory: a
// rejection of the connect message ends that wait, and nothing follows it.
TEST_F(OutsideADomain, RejectionOfTheConnectMessageEndsTheSequence)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    server.Reply(CClientConnect4Msg::kType, {RejectReply(2)});
    comm->Init();
    ExpectRejectionStands(*comm, capture);
    EXPECT_FALSE(capture->Contains("Successfully completed connection sequence."));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{36, 34}));
}

TEST_F(OutsideADomain, StopEndsTheDirectoryRetries)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->Init();
    AwaitClockWait(ClockWait::Directory, 1);
    comm->Stop();
    // The second frame was sent before the wait began, but the server's
    // thread may still be reading it.
    ASSERT_TRUE(server.AwaitFrames(2));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{36, 34}));
}

// The proxy on its own, connected by hand to the scripted server.
TEST_F(Connection, ProxyObeysOnlyTheHeldConnection)
{
    CComProxy& proxy = comm->Proxy();
    proxy.HandleDisconnect(77);
    EXPECT_TRUE(capture->Contains("Received redundant disconnect notification for socket=(77)"));

    ASSERT_TRUE(proxy.Connect(u"127.0.0.1", server.Port()));
    const SOCKET held = proxy.GetSocket();
    CRejectConnectMsg reject;
    proxy.HandleMessage(held + 1000, &reject);
    EXPECT_TRUE(capture->Contains("Received message for unknown conn="));
    EXPECT_FALSE(comm->IsRejected());
    EXPECT_TRUE(proxy.IsConnected());

    proxy.HandleDisconnect(held + 1000);
    EXPECT_TRUE(proxy.IsConnected());
    proxy.HandleDisconnect(held);
    EXPECT_FALSE(proxy.IsConnected());
    capture->Clear();
    proxy.HandleDisconnect(held);
    EXPECT_TRUE(capture->Contains("Received redundant disconnect notification"));
}

TEST_F(Connection, UnknownTypeClosesTheConnection)
{
    server.Reply(CClientVersionMsg::kType, {VersionReply(5, 0, 0, 274)});
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
    // A type the factory does not know arrives as the bad-message placeholder.
    server.Send(FrameOf(99, Bytes{1}));
    ASSERT_TRUE(capture->AwaitContains("; closing socket."));
    ASSERT_TRUE(server.AwaitClosed(1));
    ASSERT_TRUE(capture->AwaitContains("No longer connected to server."));
}

} // namespace
