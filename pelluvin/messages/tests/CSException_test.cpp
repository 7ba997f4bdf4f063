#include <gtest/gtest.h>

#include "common/ErrorReporting.h"
#include "pelluvin/messages/CSException.h"
#include "platform/base/Text.h"

namespace {

TEST(CSExceptionTest, TextTable)
{
    const struct {
        std::int32_t code;
        std::int32_t socketError;
        const char16_t* text;
    } cases[] = {
        {0, 0, u"[0] - Sucess"},
        {2, 0, u"[2] - Pelluvin communication layer shutdown"},
        {3, 0, u"[3] - Connection no longer connected"},
        {4, 0, u"[4] - Operation timed out"},
        {5, 0, u"[5] - Insufficient buffer size"},
        {6, 0, u"[6] - Pelluvin communication layer not accepting connections at this time"},
        {7, 0, u"[7] - Unknown connection"},
        {10, 0, u"[10] - Unknown result"},
        {99, 10061, u"[99] - Unknown result"},
        {-3, 0, u"[-3] - Unknown result"},
    };
    for (const auto& c : cases) {
        const CSException e(c.code, c.socketError);
        EXPECT_EQ(e.GetText(), c.text) << c.code;
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetSocketError(), c.socketError);
    }
}

TEST(CSExceptionTest, TransportErrorCarriesTheSystemText)
{
    const CSException refused(1, 10061);
    EXPECT_EQ(refused.GetText(), u"[1, 10061] - " + GetSystemErrorText(10061));
    EXPECT_NE(GetSystemErrorText(10061).find(u"actively refused"), std::u16string::npos);
    EXPECT_EQ(CSException(1, 0).GetText().rfind(u"[1, 0] - ", 0), 0u);

    const CSException copy = refused;
    EXPECT_EQ(copy.GetText(), refused.GetText());
    EXPECT_EQ(copy.GetSocketError(), 10061);
}

} // namespace
