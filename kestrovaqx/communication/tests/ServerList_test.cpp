#include "kestrovaqx/communication/ServerList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A REG_MULTI_SZ value's bytes: each string with its NUL, then the list's NUL.
std::vector<BYTE> MultiSz(const std::vector<std::u16string>& strings, bool terminate = true)
{
    std::u16string all;
    for (const auto& s : strings) {
        all += s;
        all.push_back(u'\0');
    }
    if (terminate) all.push_back(u'\0');
    std::vector<BYTE> bytes;
    for (char16_t c : all) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

TEST(ServerList, ParsesUsableEntriesOnly)
{
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        std::vector<ServerEntry> expected;
    };
    std::vector<BYTE> unterminated = MultiSz({u"a:1", u"b:2"}, false);
    unterminated.resize(unterminated.size() - 2); // the last NUL too: the read ends inside "b:2"
    std::vector<BYTE> odd = MultiSz({u"a:1"});
    odd.push_back(0x41);
    const Case cases[] = {
        {"a:0, b and c:80", MultiSz({u"a:0", u"b", u"c:80"}), {{u"c", 80}}},
        {"port out of range", MultiSz({u"c:70000", u"d:-80", u"e:65535"}), {{u"e", 65535}}},
        {"empty", MultiSz({}), {}},
        {"no bytes", {}, {}},
        {"last colon", MultiSz({u"[fe80::1]:443", u"host: 8080x"}), {{u"[fe80::1]", 443}, {u"host", 8080}}},
        {"up to the first empty string", MultiSz({u"a:1", u"", u"b:2"}), {{u"a", 1}}},
        {"ends within the bytes read", unterminated, {{u"a", 1}, {u"b", 2}}},
        {"odd byte", odd, {{u"a", 1}}},
        {"huge port", MultiSz({u"a:99999999999999999999"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseServerList(c.bytes), c.expected);
    }
}

std::u16string Hosts(CServerRotation& rotation, int count)
{
    std::u16string hosts;
    for (int i = 0; i < count; ++i) hosts += rotation.Next().host;
    return hosts;
}

TEST(ServerList, EachServerThreeTimesThenTheNext)
{
    CServerRotation rotation;
    EXPECT_EQ(rotation.Next(), ServerEntry{});
    EXPECT_TRUE(rotation.Update({{u"A", 1}, {u"B", 2}}));
    EXPECT_EQ(Hosts(rotation, 7), u"AAABBBA");

    // The same list read again keeps the place; a changed one starts at its top.
    EXPECT_FALSE(rotation.Update({{u"A", 1}, {u"B", 2}}));
    EXPECT_EQ(Hosts(rotation, 2), u"AA");
    EXPECT_TRUE(rotation.Update({{u"A", 1}, {u"b", 2}})); // hosts compare with their case
    EXPECT_EQ(Hosts(rotation, 1), u"A");
    EXPECT_TRUE(rotation.Update({{u"A", 1}, {u"b", 3}}));
    EXPECT_EQ(rotation.Tries(), 0);

    // Resuming moves on; from the last entry it comes back to the first.
    rotation.Advance();
    EXPECT_EQ(Hosts(rotation, 1), u"b");
    rotation.Advance();
    EXPECT_EQ(rotation.Position(), 2u);
    EXPECT_EQ(Hosts(rotation, 3), u"AAA");
}

} // namespace
