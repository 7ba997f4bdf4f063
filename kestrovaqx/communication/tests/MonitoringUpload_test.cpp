#include "kestrovaqx/communication/MonitoringUpload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/communication/tests/ProxyRig.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "pelluvin/TransportOptions.h"
#include "pelluvin/messages/CSException.h"
#include "pelluvin/messages/MonitoringDataMsgs.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"

namespace {

constexpr std::int64_t kT0 = 1767225600; // 2026-01-01 00:00 UTC, the manual clock's start

CCommitPoint RollupPoint(std::int64_t number)
{
    CCommitPoint point(StateRollupCommit);
    point.SetHighSequenceNumber(number);
    point.SetEndTime(CTimeStamp(kT0 + 3600 * number, 0));
    return point;
}

CRollupRecord HourRecord(std::int64_t hour)
{
    CRollupRecord record;
    record.StartTime = kT0 + 3600 * hour;
    record.EndTime = record.StartTime + 3600;
    record.CPUOn = 3600;
    return record;
}

// A client connected to a version-5 server, with a store on the manual clock
// holding three hours of events and one exception, cleaned.
class Upload : public commtest::ProxyRig<> {
protected:
    void SetUp() override
    {
        commtest::ProxyRig<>::SetUp();
        std::filesystem::create_directories(root.Join("Config"));
        CClientConfigMgr::GetInstance().SetConfigDir(plat::Utf8ToUtf16(root.Join("Config")));
        SetMonitoring(true, true);
        store.Open(plat::Utf8ToUtf16(root.Join("Data")), CEventStore::kFileName);
        comm->SetEventStore(&store);
        comm->OnServerVersion({5, 0, 0, 0, 274});

        store.StartStoringEvents(CTimeStamp());
        store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(kT0 + 600, 0));
        store.SaveEvent(EventUserIdle, CauseNone, CTimeStamp(kT0 + 4000, 0));
        store.SaveException(MakeGeneralErrorException(u"disk full"));
        clock.AdvanceSeconds(3 * 3600 + 100);
        store.CommitEventStates(CTimeStamp(kT0 + 3 * 3600 + 100, 0));
        store.Clean();
    }

    void SetMonitoring(bool enabled, bool userActivity)
    {
        MonitorSettingsRecord record;
        record.SendLogsToServer = 1;
        record.EnableUserActivity = userActivity ? 1 : 0;
        record.EnableHourlyDetail = 1;
        CClientConfigMgr::GetInstance().SetMonitorSettings(CClientConfigMgr::OriginServer,
                                                           CMonitorSettings(40, enabled, record));
    }

    std::vector<std::int32_t> TypesAfter(std::size_t start) const
    {
        auto types = server.ReceivedTypes();
        types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(start));
        return types;
    }

    testsupport::ScopedTimeZone utc{"UTC0"};
    plat::ManualClock clock;
    CEventStore store{&clock, [](SYSTEM_POWER_STATUS* status) {
                          status->ACLineStatus = AC_LINE_ONLINE;
                          status->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
                          return true;
                      }};
};

TEST_F(Upload, ARequestSendsEveryKindOnceAndTheNextNothingNew)
{
    comm->OnGetUnsentLogs();
    ASSERT_TRUE(server.AwaitFrames(4));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{24, 31, 25, 49}));
    const auto frames = server.Received();
    CClientExceptionDataMsg exceptions;
    exceptions.Deserialize(static_cast<std::int32_t>(frames[0].body.size()), frames[0].body.data());
    ASSERT_FALSE(exceptions.Records.empty());
    EXPECT_EQ(exceptions.Records.back().Description, u"disk full");
    CClientSSData2Msg rollups;
    rollups.Deserialize(static_cast<std::int32_t>(frames[1].body.size()), frames[1].body.data());
    ASSERT_EQ(rollups.Records.size(), 3u); // three finished hours
    EXPECT_EQ(rollups.Records[0].HourOfDay, 1);
    EXPECT_EQ(store.LoadCommitPoint(StateRollupCommit).GetEndTime().Seconds, kT0 + 3 * 3600);

    capture->Clear();
    comm->OnGetUnsentLogs();
    EXPECT_TRUE(capture->Contains("There is no system state data to send to the server"));
    EXPECT_FALSE(capture->Contains("Successfully sent"));
    EXPECT_EQ(server.Received().size(), 4u);
}

TEST_F(Upload, MonitoringOffSendsOnlyExceptions)
{
    SetMonitoring(false, true);
    comm->OnGetUnsentLogs();
    ASSERT_TRUE(server.AwaitFrames(1));
    EXPECT_TRUE(capture->Contains("The monitoring settings specify that we SHOULD NOT send the system state data."));
    EXPECT_TRUE(capture->Contains("The monitoring settings specify that we SHOULD NOT send user data"));
    EXPECT_TRUE(capture->Contains("The monitoring settings specify that we SHOULD NOT send the state transition data."));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{24}));
}

TEST_F(Upload, AServerBeforeVersion5GetsNoTransitions)
{
    comm->OnServerVersion({4, 0, 3, 0, 100});
    comm->OnGetUnsentLogs();
    ASSERT_TRUE(server.AwaitFrames(3));
    EXPECT_TRUE(capture->Contains("Not sending system state transitions since the server is older than version 5."));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{24, 31, 25}));
}

TEST_F(Upload, DisconnectedNothingIsSentAndNoPointMoves)
{
    const std::int64_t before = store.LoadCommitPoint(ExceptionCommit).GetHighSequenceNumber();
    comm->Proxy().Disconnect();
    comm->OnGetUnsentLogs();
    EXPECT_TRUE(capture->Contains("Failed to send ExceptionCommit data because client is not connected."));
    EXPECT_TRUE(capture->Contains("Unexpected exception while sending the monitoring data."));
    EXPECT_EQ(store.LoadCommitPoint(ExceptionCommit).GetHighSequenceNumber(), before);
}

TEST_F(Upload, AFullBatchPlusOneGoesInTwoMessagesEachSavingItsPoint)
{
    constexpr std::int64_t kRecords = 40330;
    ASSERT_EQ(kBatchLimit<Version4RollupRecord>, 40329u);
    {
        CRollupToWireVisitor visitor(true, comm->Proxy(), store);
        for (std::int64_t i = 0; i < kRecords; ++i) visitor.OnRollupRecord(HourRecord(i), RollupPoint(100 + i));
        // The first batch went out as the limit was reached.
        EXPECT_EQ(store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber(), 100 + 40328);
        visitor.Batch().SendCachedData();
    }
    EXPECT_EQ(store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber(), 100 + kRecords - 1);
    EXPECT_TRUE(capture->Contains("Successfully sent 40329 records of StateRollupCommit data."));
    EXPECT_TRUE(capture->Contains("Successfully sent 1 records of StateRollupCommit data."));
    ASSERT_TRUE(server.AwaitFrames(2));
    std::vector<std::size_t> counts;
    for (const auto& frame : server.Received()) {
        CClientSSData2Msg msg;
        msg.Deserialize(static_cast<std::int32_t>(frame.body.size()), frame.body.data());
        counts.push_back(msg.Records.size());
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{40329, 1}));
}

// The first batch goes out; the connection breaks as the second is sent.
int g_batchesSent = 0;
void BreakOnSecondBatch(CComProxy& proxy, std::vector<Version4RollupRecord>& batch)
{
    if (++g_batchesSent == 2) throw CSException(CS_LAYER_SHUTDOWN, 0);
    SendRollupBatch(proxy, batch);
}

TEST_F(Upload, ADropDuringTheSecondBatchKeepsTheFirstBatchesPoint)
{
    g_batchesSent = 0;
    CGenericStructToWireVisitorImp<Version4RollupRecord> batch(StateRollupCommit, &BreakOnSecondBatch, comm->Proxy(),
                                                               store);
    EXPECT_THROW(
        {
            for (std::int64_t i = 0; i < 2 * 40329; ++i)
                batch.Add(AsVersion4Rollup(HourRecord(i), true), RollupPoint(100 + i));
        },
        CSException);
    EXPECT_EQ(store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber(), 100 + 40328);
    const auto messages = capture->Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("Successfully sent 40329 records") != m.npos; }),
              1);
}

// The transport's acknowledgement wait runs on the manual clock and counts its
// waits; the scripted server takes little into its machine's buffer, so a batch
// it stops reading stays unacknowledged in the client's machine.
class UploadToAServerThatStopsReading : public Upload {
protected:
    void SetUp() override
    {
        pelluvin::TransportOptions options = saved;
        options.clock = &clock;
        options.acknowledgementBeforeWait = [this] { waits.Increment(); };
        pelluvin::SetTransportOptions(options);
        Upload::SetUp();
        server.SetReceiveBuffer(4096);
        comm->Proxy().Disconnect();
        Hold();
    }
    void TearDown() override
    {
        Upload::TearDown();
        pelluvin::SetTransportOptions(saved);
    }

    const pelluvin::TransportOptions saved = pelluvin::GetTransportOptions();
    // Also counts the end of an upload run by the test.
    plat::AwaitableCounter waits;
};

enum class ServerEnd { Dies, Stalls };

TEST_F(UploadToAServerThatStopsReading, TheBatchsPointMovesOnlyOnceTheServersMachineHasIt)
{
    constexpr std::int64_t kRecords = 4000; // about 200 KB
    // As at each request: the records from the saved point on, in one batch.
    const auto sendFromThePoint = [&] {
        const std::int64_t from = store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber();
        CGenericStructToWireVisitorImp<Version4RollupRecord> batch(StateRollupCommit, &SendRollupBatch, comm->Proxy(),
                                                                   store);
        for (std::int64_t i = 0; i < kRecords; ++i)
            batch.Add(AsVersion4Rollup(HourRecord(from + i), true), RollupPoint(from + 1 + i));
        batch.SendCachedData();
    };
    for (const ServerEnd end : {ServerEnd::Dies, ServerEnd::Stalls}) {
        SCOPED_TRACE(end == ServerEnd::Dies ? "the server dies" : "the server stalls");
        const std::int64_t before = store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber();
        server.PauseReading(true);
        std::atomic<bool> failed = false;
        std::atomic<bool> finished = false;
        {
            const std::uint64_t started = waits.Value();
            std::jthread upload([&] {
                try {
                    sendFromThePoint();
                } catch (const CSException&) {
                    failed = true;
                }
                finished = true;
                waits.Increment();
            });
            ASSERT_TRUE(waits.AwaitAtLeast(started + 1, plat::testing::kHangGuard));
            ASSERT_FALSE(finished);
            if (end == ServerEnd::Dies) server.Die();
            // While the server's machine still took bytes, the wait went on.
            while (end == ServerEnd::Stalls && !finished) {
                const std::uint64_t seen = waits.Value();
                clock.AdvanceSeconds(5);
                ASSERT_TRUE(waits.AwaitAtLeast(seen + 1, plat::testing::kHangGuard));
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber(), before);

        // The same records go again to a server that reads, and then the point moves.
        server.PauseReading(false);
        comm->Proxy().Disconnect();
        Hold();
        sendFromThePoint();
        EXPECT_EQ(store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber(), before + kRecords);
        ASSERT_TRUE(server.Await([&](const auto& received, int connections, int) {
            return !received.empty() && received.back().connection == connections &&
                   received.back().type == CClientSSData2Msg::kType;
        }));
        CClientSSData2Msg again;
        const auto last = server.Received().back();
        again.Deserialize(static_cast<std::int32_t>(last.body.size()), last.body.data());
        ASSERT_EQ(again.Records.size(), static_cast<std::size_t>(kRecords));
        const Version4RollupRecord first = AsVersion4Rollup(HourRecord(before), true);
        EXPECT_EQ(std::tie(again.Records.front().Day, again.Records.front().Month, again.Records.front().HourOfDay),
                  std::tie(first.Day, first.Month, first.HourOfDay));
    }
}

} // namespace
