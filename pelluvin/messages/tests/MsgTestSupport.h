#pragma once
// Helpers of the message tests: bodies built byte by byte, both passes of
// Serialize, and the text and site of a raised sanity failure as logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/SMsg.h"

namespace msgtest {

using Bytes = std::vector<std::uint8_t>;

// A little-endian body written field by field.
class Body {
public:
    Body& U8(std::uint8_t v)
    {
        m_bytes.push_back(v);
        return *this;
    }
    Body& I32(std::int32_t v)
    {
        for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
        return *this;
    }
    // Count, then the units.
    Body& Wide(std::u16string_view text)
    {
        I32(static_cast<std::int32_t>(text.size()));
        return Units(text);
    }
    Body& Units(std::u16string_view text)
    {
        for (char16_t c : text) U8(static_cast<std::uint8_t>(c)).U8(static_cast<std::uint8_t>(c >> 8));
        return *this;
    }
    Body& Raw(std::span<const std::uint8_t> bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Body& Text(std::string_view text)
    {
        return Raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    Body& Fill(std::size_t count, std::uint8_t value = 0)
    {
        m_bytes.insert(m_bytes.end(), count, value);
        return *this;
    }
    operator Bytes() const { return m_bytes; }
    const Bytes& Get() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Size pass, then a fill pass into exactly that many bytes.
inline Bytes Serialized(CSMsg& message)
{
    std::int32_t size = 0;
    message.Serialize(size, nullptr);
    EXPECT_EQ(size, message.GetSize());
    Bytes out(static_cast<std::size_t>(std::max(size, 0)), 0xCD);
    std::int32_t filled = size;
    message.Serialize(filled, out.data());
    EXPECT_EQ(filled, size);
    return out;
}

inline void Read(CSMsg& message, const Bytes& body)
{
    message.Deserialize(static_cast<std::int32_t>(body.size()), body.empty() ? nullptr : body.data());
}

// What a call raised: the logged text and raise site of its sanity failure,
// "" and "" when it raised nothing.
// One row of a golden-body table: the factory's message of `type` reads `body`,
// `check` (if any) looks at the fields, and the message writes `body` back byte
// for byte.
struct GoldenCase {
    std::int32_t type;
    Bytes body;
    std::function<void(const CSMsg&)> check;
};

inline void ExpectGoldenBodies(std::span<const GoldenCase> cases)
{
    CMessageFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        auto message = factory.CreateMsg(c.type);
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(message->GetType(), c.type);
        Read(*message, c.body);
        if (c.check) c.check(*message);
        EXPECT_EQ(Serialized(*message), c.body);
    }
}

struct Raised {
    std::string text;
    std::string site;
    bool operator==(const Raised&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Raised& r)
{
    return os << '"' << r.text << "\" at " << (r.site.empty() ? "-" : r.site);
}

template <class F>
Raised SanityFailure(F&& call)
{
    testsupport::ScopedLogCapture capture;
    try {
        call();
    } catch (const CQuorlanException&) {
        const std::string head = "Failed sanity test \"";
        const std::string at = "\"; tested at ";
        for (const auto& m : capture->Messages()) {
            if (m.rfind(head, 0) != 0) continue;
            const auto end = m.find(at);
            const auto siteEnd = m.find("; line ", end);
            return {m.substr(head.size(), end - head.size()), m.substr(end + at.size(), siteEnd - end - at.size())};
        }
        return {"<no sanity line>", ""};
    }
    return {};
}

} // namespace msgtest
