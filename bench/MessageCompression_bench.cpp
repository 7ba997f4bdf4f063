// Compressing and inflating a 1 MiB text payload (UTF-16 XML such as an inventory
// answer) the way a text message does: SetText on the sending side, Deserialize
// on the receiving side (inflate plus the length check). Both run on the one
// event-pump thread, so each must stay well below 100 ms.
//
// Counter: bytes_per_second of payload (uncompressed) bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pelluvin/messages/TextMsgBase.h"

namespace {

constexpr std::int32_t kTextType = 52;
constexpr std::size_t kPayloadBytes = 1 << 20;

// Rows of an inventory answer with varying values, cut so that the payload,
// its NUL included, is exactly kPayloadBytes.
const std::u16string& Text()
{
    static const std::u16string text = [] {
        std::mt19937 generator(7);
        std::u16string t = u"<CIMResponse>";
        const std::size_t units = kPayloadBytes / 2 - 1;
        while (t.size() < units) {
            const std::string row = "<Instance Class=\"Win32_Process\"><Property Name=\"ProcessId\">" +
                                    std::to_string(generator() % 65536) + "</Property><Property Name=\"WorkingSetSize\">" +
                                    std::to_string(generator()) + "</Property></Instance>\r\n";
            t.append(row.begin(), row.end());
        }
        t.resize(units);
        return t;
    }();
    return text;
}

void BM_CompressText(benchmark::State& state)
{
    const std::u16string& text = Text();
    CTextMsgBase message(kTextType);
    for (auto _ : state) {
        message.SetText(text);
        benchmark::DoNotOptimize(message.GetSize());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPayloadBytes));
    state.counters["compressed_bytes"] = static_cast<double>(message.GetSize() - 8);
}

void BM_InflateText(benchmark::State& state)
{
    CTextMsgBase sent(kTextType);
    sent.SetText(Text());
    std::int32_t size = 0;
    sent.Serialize(size, nullptr);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(size));
    sent.Serialize(size, body.data());
    for (auto _ : state) {
        CTextMsgBase received(kTextType);
        received.Deserialize(size, body.data());
        benchmark::DoNotOptimize(received.GetUncompressed().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPayloadBytes));
}

} // namespace

BENCHMARK(BM_CompressText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateText)->Unit(benchmark::kMillisecond);
