#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include "pelluvin/messages/MessageCatalogue.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

TEST(MessageFactory, EveryCatalogueRowMakesAFreshMessageOfItsType)
{
    CMessageFactory factory;
    std::int32_t previous = std::numeric_limits<std::int32_t>::min();
    for (const auto& row : MessageCatalogue()) {
        EXPECT_GT(row.type, previous) << "rows in ascending type order, each once";
        previous = row.type;
        auto first = factory.CreateMsg(row.type);
        auto second = factory.CreateMsg(row.type);
        ASSERT_TRUE(first && second) << row.type;
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(first->GetType(), row.type);
    }
}

TEST(MessageFactory, NumbersWithoutAClassGiveABadMessage)
{
    CMessageFactory factory;
    const Bytes anything(5000, 0x7F);
    for (std::int32_t type : {0, 30, 50, 56, -1, std::numeric_limits<std::int32_t>::min()}) {
        auto message = factory.CreateMsg(type);
        ASSERT_NE(dynamic_cast<CBadMsg*>(message.get()), nullptr) << type;
        EXPECT_EQ(message->GetType(), 30) << type;
        EXPECT_EQ(SanityFailure([&] { Read(*message, anything); }), Raised{}) << type;
    }
}

TEST(MessageFactory, TheWakeOnLanStatusRequestCannotBeSent)
{
    auto message = CMessageFactory().CreateMsg(47);
    ASSERT_NE(dynamic_cast<CRequestWOLStatusMsg*>(message.get()), nullptr);
    for (std::int32_t size : {0, 7}) {
        std::int32_t reported = size;
        std::uint8_t buffer[8] = {};
        message->Serialize(reported, nullptr);
        EXPECT_EQ(reported, size);
        message->Serialize(reported, buffer);
        EXPECT_EQ(reported, size);
    }
}
