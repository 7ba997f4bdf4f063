#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/base/Text.h"
#include "platform/com/Guid.h"

namespace {

std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

constexpr GUID kSample = MakeGuid("{8BC29B83-96B4-4555-8E00-B31EAB940978}");

TEST(Guid, LiteralFieldsAndBothTextForms)
{
    EXPECT_EQ(kSample.Data1, 0x8BC29B83u);
    EXPECT_EQ(kSample.Data2, 0x96B4u);
    EXPECT_EQ(kSample.Data3, 0x4555u);
    EXPECT_EQ(kSample.Data4[0], 0x8E);
    EXPECT_EQ(kSample.Data4[7], 0x78);
    EXPECT_EQ(U8(plat::GuidToString(kSample)), "{8BC29B83-96B4-4555-8E00-B31EAB940978}");
    EXPECT_EQ(U8(plat::UuidToString(kSample)), "8bc29b83-96b4-4555-8e00-b31eab940978");
    EXPECT_EQ(U8(plat::GuidToString(GUID_NULL)), "{00000000-0000-0000-0000-000000000000}");
    static_assert(MakeGuid("8BC29B83-96B4-4555-8E00-B31EAB940978") == kSample);
}

TEST(Guid, ParsingAcceptsEitherCaseAndKeepsEachFunctionsBraceRule)
{
    GUID g;
    ASSERT_TRUE(plat::GuidFromString(u"8bc29b83-96b4-4555-8e00-b31eab940978", g));
    EXPECT_EQ(g, kSample);
    ASSERT_TRUE(plat::GuidFromString(u"{8Bc29B83-96b4-4555-8E00-b31EAB940978}", g));
    EXPECT_EQ(g, kSample);

    GUID u;
    EXPECT_EQ(plat::UuidFromString(u"8BC29B83-96B4-4555-8E00-B31EAB940978", &u), RPC_S_OK);
    EXPECT_EQ(u, kSample);
    EXPECT_EQ(plat::UuidFromString(u"{8BC29B83-96B4-4555-8E00-B31EAB940978}", &u), RPC_S_INVALID_STRING_UUID);

    CLSID c;
    EXPECT_EQ(plat::CLSIDFromString(u"{8BC29B83-96B4-4555-8E00-B31EAB940978}", &c), S_OK);
    EXPECT_EQ(c, kSample);
    EXPECT_EQ(plat::CLSIDFromString(u"8BC29B83-96B4-4555-8E00-B31EAB940978", &c), CO_E_CLASSSTRING);
}

TEST(Guid, MalformedTextsAreRejectedAndLeaveTheOutputAlone)
{
    const char16_t* bad[] = {
        u"",
        u"8BC29B83-96B4-4555-8E00-B31EAB94097",   // one digit short
        u"8BC29B83-96B4-4555-8E00-B31EAB9409780", // one digit long
        u"8BC29B83-96B4-4555-8E00B-31EAB940978",  // dash moved
        u"8BC29B83-96B4-4555-8E00-B31EAB94097G",  // not hexadecimal
        u"{8BC29B83-96B4-4555-8E00-B31EAB940978", // unbalanced brace
        u"(8BC29B83-96B4-4555-8E00-B31EAB940978)",
        u" 8BC29B83-96B4-4555-8E00-B31EAB940978",
    };
    for (const char16_t* text : bad) {
        GUID g = kSample;
        EXPECT_FALSE(plat::GuidFromString(text, g)) << U8(plat::UuidToString(g));
        EXPECT_EQ(g, kSample);
    }
}

TEST(Guid, OrderingAndHashSeparateNeighbours)
{
    GUID a = kSample, b = kSample;
    b.Data4[7] ^= 1;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b || b < a);
    EXPECT_NE(std::hash<GUID>{}(a), std::hash<GUID>{}(b));
}

// Puts CoCreateGuid's own source back when a test ends.
struct GuidSourceScope {
    explicit GuidSourceScope(plat::GuidRandomSource source) { plat::ComSetGuidRandomSource(source); }
    ~GuidSourceScope() { plat::ComSetGuidRandomSource(nullptr); }
    GuidSourceScope(const GuidSourceScope&) = delete;
    GuidSourceScope& operator=(const GuidSourceScope&) = delete;
};

TEST(Guid, CoCreateGuidMakesDistinctVersion4Guids)
{
    std::set<GUID> seen;
    for (int i = 0; i < 64; ++i) {
        GUID g;
        ASSERT_EQ(plat::CoCreateGuid(&g), S_OK);
        EXPECT_EQ(g.Data3 >> 12, 4) << U8(plat::UuidToString(g));
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80) << U8(plat::UuidToString(g));
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(plat::CoCreateGuid(nullptr), E_POINTER);
}

TEST(Guid, CoCreateGuidMarksWhateverBytesItGetsAndFailsWithoutThem)
{
    struct Case {
        plat::GuidRandomSource source;
        const char* expected;
    } cases[] = {
        {[](unsigned char* b, int n) {
             std::memset(b, 0x00, static_cast<std::size_t>(n));
             return 1;
         },
         "00000000-0000-4000-8000-000000000000"},
        {[](unsigned char* b, int n) {
             std::memset(b, 0xFF, static_cast<std::size_t>(n));
             return 1;
         },
         "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {[](unsigned char* b, int n) {
             for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0x11 * i);
             return 1;
         },
         "00112233-4455-4677-8899-aabbccddeeff"},
    };
    for (const Case& c : cases) {
        GuidSourceScope scope(c.source);
        GUID g;
        ASSERT_EQ(plat::CoCreateGuid(&g), S_OK);
        EXPECT_EQ(U8(plat::UuidToString(g)), c.expected);
    }

    GuidSourceScope failing([](unsigned char*, int) { return 0; });
    GUID g = kSample;
    EXPECT_EQ(plat::CoCreateGuid(&g), E_FAIL);
    EXPECT_EQ(g, kSample);
}

} // namespace
