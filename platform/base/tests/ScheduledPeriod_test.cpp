#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base/ScheduledPeriod.h"

namespace {

using namespace std::chrono_literals;

// The variable as the case names it, put back afterwards.
class ScheduledPeriodTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv(plat::kTestMinuteVariable)) m_old = old;
    }
    void TearDown() override
    {
        if (m_old)
            ::setenv(plat::kTestMinuteVariable, m_old->c_str(), 1);
        else
            ::unsetenv(plat::kTestMinuteVariable);
    }
    static void Name(const char* minute)
    {
        if (minute)
            ::setenv(plat::kTestMinuteVariable, minute, 1);
        else
            ::unsetenv(plat::kTestMinuteVariable);
    }

private:
    std::optional<std::string> m_old;
};

TEST_F(ScheduledPeriodTest, AShorterMinuteShortensEveryPeriodInProportion)
{
    Name("15000");
    EXPECT_EQ(plat::ScheduledPeriod(60s), 15s);
    EXPECT_EQ(plat::ScheduledPeriod(90s), 22500ms);
    EXPECT_EQ(plat::ScheduledPeriod(25s), 6250ms);
    EXPECT_EQ(plat::ScheduledSeconds(90), 22);
    EXPECT_EQ(plat::ScheduledPeriod(2ms), 1ms) << "shortened, never to nothing";
    EXPECT_EQ(plat::ScheduledSeconds(1), 1);
    EXPECT_EQ(plat::ScheduledPeriod(0ms), 0ms);
}

// Only a minute from one second to just under a real one counts; anything else
// leaves the product's own periods as they are.
TEST_F(ScheduledPeriodTest, OnlyAMinuteOfOneSecondToUnderSixtyShortensAnything)
{
    struct Case {
        const char* minute;
        std::chrono::milliseconds minuteOfSixty;
    };
    for (const Case& c : {Case{nullptr, 60s}, Case{"", 60s}, Case{"1000", 1s}, Case{"999", 60s}, Case{"59999", 59999ms},
                          Case{"60000", 60s}, Case{"120000", 60s}, Case{"-5000", 60s}, Case{"15000ms", 60s},
                          Case{"fifteen", 60s}, Case{"99999999999999999999", 60s}}) {
        SCOPED_TRACE(c.minute ? c.minute : "(unset)");
        Name(c.minute);
        EXPECT_EQ(plat::ScheduledPeriod(60s), c.minuteOfSixty);
    }
}

} // namespace
