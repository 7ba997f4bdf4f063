#include "common/CryptoHelper.h"

#include <gtest/gtest.h>

namespace {

TEST(CryptoHelper, HashStringWritesShortHexOfTheUtf16Bytes)
{
    CCryptoHelper helper;
    // SHA-1 of no bytes is da39a3ee5e6b4b0d3255bfef95601890afd80709: 0d, 0d, 07
    // and 09 lose their leading zero.
    EXPECT_EQ(helper.HashString(u""), u"da39a3ee5e6b4bd3255bfef95601890afd879");
    // "abc" is hashed as 61 00 62 00 63 00 (SHA-1 9f04f41a...dc2b5).
    EXPECT_EQ(helper.HashString(u"abc"), u"9f4f41a848514162050e3d68c1a7abb441dc2b5");
    // One helper serves many hashes, each independent of the one before.
    EXPECT_EQ(helper.HashString(u""), u"da39a3ee5e6b4bd3255bfef95601890afd879");
}

} // namespace
