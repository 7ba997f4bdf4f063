#include "pelluvin/messages/MacText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MacText, OnlySixHexadecimalPairsAreRead)
{
    const MacBytes expected{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const struct {
        std::u16string text;
        bool read;
    } cases[] = {
        {u"00-1a-2b-3c-4d-5e", true},
        {u"00:1A:2B:3C:4D:5E", true},
        {u"00-1a:2b-3c:4d-5e", true},
        {u"00-1a-2b-3c-4d-5e0", false}, // 18 characters
        {u"00-1a-2b-3c-4d-5", false},
        {u"00-1a-2b-3c-4d-5e-", false},
        {u"00.1a.2b.3c.4d.5e", false},
        {u"0x-1a-2b-3c-4d-5e", false},
        {u" 0-1a-2b-3c-4d-5e", false},
        {u"001a2b3c4d5e00000", false},
        {u"\xD83D\xDE00-1a-2b-3c-4d-5e", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        MacBytes mac{9, 9, 9, 9, 9, 9};
        EXPECT_EQ(ReadMacText(c.text, mac), c.read) << c.text.size();
        EXPECT_EQ(mac, (c.read ? expected : MacBytes{9, 9, 9, 9, 9, 9}));
    }
}

} // namespace
