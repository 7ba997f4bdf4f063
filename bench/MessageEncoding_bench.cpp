// Encoding and decoding whole messages the way the message library does: the
// sender's two passes of Serialize (size, then fill into a buffer of that size),
// and on the receiving side the factory's empty message and Deserialize. Four
// sizes: a ping (1 byte), a connect message with full texts (~3 KB), a power
// profile of 50 tasks and 10 schemes (~56 KB) and the largest rollup batch one
// frame holds (40,329 records, 2.1 MB). The rollup batch should encode and decode
// in well under 50 ms each, so that an upload spends its time on the wire.
//
// Counters: items_per_second (messages), bytes_per_second (body bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrovaqx/Store/Version4Rollup.h"
#include "pelluvin/messages/ConnectMsgs.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/MonitoringDataMsgs.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/PowerMsgs.h"

namespace {

constexpr std::size_t kRollupRecords = 40329;

std::unique_ptr<CSMsg> Ping() { return std::make_unique<CPingMsg>(); }

std::unique_ptr<CSMsg> Connect()
{
    auto message = std::make_unique<CClientConnect4Msg>();
    message->ClientId = std::u16string(200, u'c');
    message->ServerId = std::u16string(200, u's');
    for (std::size_t f = 0; f < PlatformDescription::kFieldCount; ++f) {
        const auto field = static_cast<PlatformDescription::Field>(f);
        message->Platform.Set(field, std::u16string(PlatformDescription::kCapacity[f] - 1, u'p'));
    }
    for (std::int32_t kind : {ClientStatusEntry::PowerProfile, ClientStatusEntry::Monitoring,
                              ClientStatusEntry::TraceLogging, ClientStatusEntry::AppProtection}) {
        message->Statuses.push_back({kind, 7, 1, 0});
    }
    message->HasData = true;
    message->PreferredGroup = std::u16string(200, u'g');
    return message;
}

std::unique_ptr<CSMsg> Profile()
{
    auto message = std::make_unique<CSetProfile2Msg>();
    message->ProfileId = 12;
    message->Description = u"Office hours: displays off after 10 minutes, suspend at night";
    for (int i = 0; i < 50; ++i) {
        ProfileTaskSettings task;
        task.Message = u"The computer will suspend in five minutes. Save your work.";
        message->Tasks.push_back(task);
    }
    message->Schemes.resize(10);
    for (auto& scheme : message->Schemes) scheme.fill(0x11);
    return message;
}

std::unique_ptr<CSMsg> Rollups()
{
    Version4RollupRecord record;
    record.Day = 14;
    record.Month = 12;
    record.Year = 2026;
    record.CPUOn = 0.75f;
    record.DisplayOn = 0.5f;
    record.DisplayOff = 0.25f;
    record.UserActive = 0.5f;
    record.UserIdle = 0.25f;
    record.HourOfDay = 23;
    std::vector<Version4RollupRecord> batch(kRollupRecords, record);
    return std::make_unique<CClientSSData2Msg>(batch);
}

std::vector<std::uint8_t> Encode(CSMsg& message)
{
    std::int32_t size = 0;
    message.Serialize(size, nullptr);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(size));
    message.Serialize(size, body.data());
    return body;
}

void BM_Encode(benchmark::State& state, const std::function<std::unique_ptr<CSMsg>()>& make)
{
    const auto message = make();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto body = Encode(*message);
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_Decode(benchmark::State& state, const std::function<std::unique_ptr<CSMsg>()>& make)
{
    const auto sent = make();
    const auto body = Encode(*sent);
    const std::int32_t type = sent->GetType();
    CMessageFactory factory;
    for (auto _ : state) {
        auto received = factory.CreateMsg(type);
        received->Deserialize(static_cast<std::int32_t>(body.size()), body.data());
        benchmark::DoNotOptimize(received.get());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}

} // namespace

BENCHMARK_CAPTURE(BM_Encode, ping, Ping);
BENCHMARK_CAPTURE(BM_Decode, ping, Ping);
BENCHMARK_CAPTURE(BM_Encode, connect_3KB, Connect);
BENCHMARK_CAPTURE(BM_Decode, connect_3KB, Connect);
BENCHMARK_CAPTURE(BM_Encode, profile_56KB, Profile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, profile_56KB, Profile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, rollups_2MB, Rollups)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, rollups_2MB, Rollups)->Unit(benchmark::kMillisecond);
