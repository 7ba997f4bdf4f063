#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pelluvin/FrameAssembler.h"
#include "pelluvin/tests/TransportFixture.h"

namespace {

using namespace pelluvin;
using pelluvin::testing::Body;
using pelluvin::testing::Bytes;
using pelluvin::testing::Frame;
using pelluvin::testing::Header;

struct Delivered {
    std::int32_t msgType;
    Bytes body;
    bool nullBody;
    bool operator==(const Delivered&) const = default;
};

struct Outcome {
    std::vector<Delivered> frames;
    bool ok = true;
    std::uint32_t badLength = 0;
    bool pendingEmpty = true;
};

// Feeds the stream cut at the given offsets (ascending, inside the stream).
Outcome Feed(const Bytes& stream, const std::vector<std::size_t>& cuts)
{
    Outcome outcome;
    CFrameAssembly pending;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const std::size_t to : ends) {
        const AssembleResult result =
            AssembleFrames(pending, stream.data() + from, to - from, [&](ReceivedFrame&& frame) {
                outcome.frames.push_back({frame.msgType, Bytes(frame.body.get(), frame.body.get() + frame.length),
                                          frame.body == nullptr});
            });
        from = to;
        if (!result.ok) {
            outcome.ok = false;
            outcome.badLength = result.badLength;
            break;
        }
    }
    outcome.pendingEmpty = pending.IsEmpty();
    return outcome;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct FramingCase {
    std::string name;
    Bytes stream;
    std::vector<Delivered> frames;
    bool ok;
    bool leavesPending;
};

std::vector<FramingCase> FramingCases()
{
    const Bytes big = Body(kMaxFrameBody, 3);
    return {
        {"two frames", Concat({Frame(7, Body(5)), Frame(8, Body(3, 9))}),
         {{7, Body(5), false}, {8, Body(3, 9), false}}, true, false},
        {"length zero has no body", Concat({Frame(4, {}), Frame(5, Body(1))}),
         {{4, {}, true}, {5, Body(1), false}}, true, false},
        {"negative type", Frame(-2, Body(2)), {{-2, Body(2), false}}, true, false},
        {"unfinished frame waits", Concat({Frame(1, Body(4)), Header(2, 10), Body(6)}), {{1, Body(4), false}}, true,
         true},
        {"unfinished header waits", Concat({Frame(1, {}), Bytes{9, 0, 0}}), {{1, {}, true}}, true, true},
        {"largest body accepted", Frame(6, big), {{6, big, false}}, true, false},
        {"one byte too many closes, earlier frames kept",
         Concat({Frame(1, Body(2)), Frame(2, {}), Header(3, kMaxFrameBody + 1), Body(30)}),
         {{1, Body(2), false}, {2, {}, true}}, false, false},
        {"largest length field closes", Header(3, 0xFFFFFFFFu), {}, false, false},
    };
}

// Each case in every chunking that matters: cut once at every offset (of a long
// stream: every offset near its ends and a spread between), cut at every pair
// of offsets of short streams, and byte by byte.
TEST(FrameAssembler, EveryChunkingGivesTheSameFrames)
{
    for (const FramingCase& c : FramingCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::size_t>> chunkings{{}};
        const std::size_t n = c.stream.size();
        const std::size_t step = n > 4096 ? n / 9 : 1;
        for (std::size_t cut = 1; cut < n; cut += (cut < 16 || n - cut < 16) ? 1 : step) chunkings.push_back({cut});
        if (n <= 64) {
            for (std::size_t a = 1; a < n; ++a) {
                for (std::size_t b = a + 1; b < n; ++b) chunkings.push_back({a, b});
            }
            std::vector<std::size_t> bytes;
            for (std::size_t cut = 1; cut < n; ++cut) bytes.push_back(cut);
            chunkings.push_back(bytes);
        }
        for (const auto& cuts : chunkings) {
            const Outcome outcome = Feed(c.stream, cuts);
            ASSERT_EQ(outcome.frames, c.frames) << "cut count " << cuts.size() << (cuts.empty() ? 0 : cuts[0]);
            ASSERT_EQ(outcome.ok, c.ok);
            if (!c.ok) {
                EXPECT_GT(outcome.badLength, kMaxFrameBody);
            }
            ASSERT_EQ(outcome.pendingEmpty, !c.leavesPending);
        }
    }
}

TEST(FrameAssembler, RandomFramesInRandomChunksComeOutWhole)
{
    std::mt19937 random(20260101);
    for (int round = 0; round < 200; ++round) {
        std::vector<Delivered> sent;
        Bytes stream;
        const int frames = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < frames; ++i) {
            const std::size_t size = random() % 4 == 0 ? 0 : random() % (random() % 8 == 0 ? 70000 : 300);
            Bytes body = Body(size, static_cast<std::uint8_t>(random()));
            const auto type = static_cast<std::int32_t>(random());
            sent.push_back({type, body, size == 0});
            const Bytes frame = Frame(type, body);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            at += 1 + random() % (random() % 2 == 0 ? 16 : 40000);
            if (at >= stream.size()) break;
            cuts.push_back(at);
        }
        const Outcome outcome = Feed(stream, cuts);
        ASSERT_TRUE(outcome.ok);
        ASSERT_EQ(outcome.frames, sent) << "round " << round;
        ASSERT_TRUE(outcome.pendingEmpty);
    }
}

TEST(FrameAssembler, ClearDropsTheUnfinishedFrame)
{
    CFrameAssembly pending;
    const Bytes first = Concat({Header(1, 10), Body(4)});
    int delivered = 0;
    const auto count = [&](ReceivedFrame&&) { ++delivered; };
    AssembleFrames(pending, first.data(), first.size(), count);
    EXPECT_FALSE(pending.IsEmpty());
    pending.Clear();
    EXPECT_TRUE(pending.IsEmpty());
    const Bytes next = Frame(2, Body(1));
    AssembleFrames(pending, next.data(), next.size(), count);
    EXPECT_EQ(delivered, 1);
}

} // namespace
