#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

#ifdef __SANITIZE_ADDRESS__
// In the sanitizer build a reader that trusted a hostile count and asked for room
// for it would end the test program here, rather than just failing later.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
#endif

namespace {

constexpr std::int32_t kHuge = 0x7FFFFFFF;
// The client configuration, read by the compressed base.
constexpr std::int32_t kCompressed = 55;

} // namespace

// Counts that announce far more than the body holds fail (or, where earlier
// senders are tolerated, stop) before any room is made for what they announce.
TEST(HostileBodies, CountsBeyondTheBodyBuyNoRoom)
{
    const Raised smaller{"The message is smaller than expected.", "ReadBinary"};
    struct Case {
        const char* name;
        std::int32_t type;
        Bytes body;
        Raised raised;
    };
    const Case cases[] = {
        {"0x7FFFFFFF units", 38, Body().I32(kHuge).Fill(16), {"String size out of range in protocol", "ReadString"}},
        {"the most units, few there", 19, Body().I32(2097144).Fill(16), {"The message is smaller than expected.", "ReadString"}},
        {"0x7FFFFFFF adapters", 42, Body().I32(kHuge).Fill(524 + 16), {}},
        {"0x7FFFFFFF bytes", 40, Body().I32(kHuge).Fill(16), {"The message packet was larger than expected", "CBinaryMsg::Deserialize"}},
        {"0x7FFFFFFF payload bytes", kCompressed, Body().I32(2097144).I32(kHuge).Fill(16),
         {"Uncompressed size out of range in protocol", "CCompressedMsg::ReadCompressedSizes"}},
        {"the most compressed bytes, few there", kCompressed, Body().I32(2097144).I32(64 * 1024 * 1024).Fill(16), smaller},
    };
    CMessageFactory factory;
    for (const auto& c : cases) {
        auto message = factory.CreateMsg(c.type);
        EXPECT_EQ(SanityFailure([&] { Read(*message, c.body); }), c.raised) << c.name;
    }

    const Bytes map = Body().I32(kHuge).I32(1).Text("a");
    CMsgReader mapReader(static_cast<std::int32_t>(map.size()), map.data());
    std::map<std::u16string, std::u16string> entries;
    EXPECT_EQ(SanityFailure([&] { mapReader.ReadNarrowMap(entries); }), smaller);

    const Bytes list = Body().I32(-1).Fill(64);
    CMsgReader listReader(static_cast<std::int32_t>(list.size()), list.data());
    EXPECT_EQ(SanityFailure([&] { (void)listReader.ReadCount(CMsgReader::Count::Unsigned, 48); }), smaller);
}
