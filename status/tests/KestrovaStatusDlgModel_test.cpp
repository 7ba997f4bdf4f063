#include "status/KestrovaStatusDlgModel.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// The dialog's timer on the test's clock: it is due once the clock passes its
// start plus the delay, and the test fires it.
class ClockTimer : public IDialogTimer {
public:
    explicit ClockTimer(const plat::IClock& clock) : m_clock(clock) {}
    void Start(std::uint64_t delayTicks) override
    {
        m_due = m_clock.Monotonic() + delayTicks;
        ++starts;
    }
    // Calls the model when due; true when it did.
    bool Fire(CKestrovaStatusDlgModel& model)
    {
        if (!m_due || m_clock.Monotonic() < *m_due) return false;
        m_due.reset();
        model.OnTimer();
        return true;
    }
    int starts = 0;

private:
    const plat::IClock& m_clock;
    std::optional<std::uint64_t> m_due;
};

class StatusDlgModelTest : public ::testing::Test {
protected:
    std::u16string Report()
    {
        return u"Report " + std::u16string(1, static_cast<char16_t>(u'0' + ++m_builds)) + u"\r\n\r\n";
    }
    void Advance(std::uint64_t ms) { m_clock.Advance(ms * plat::kTicksPerMillisecond); }

    plat::ManualClock m_clock;
    ClockTimer m_timer{m_clock};
    int m_builds = 0;
    CKestrovaStatusDlgModel m_model{[this] { return Report(); }, m_clock, m_timer};
};

TEST_F(StatusDlgModelTest, TheFirstReportIsBuiltAtOnce)
{
    EXPECT_EQ(m_model.Title(), u"Quorlan Kestrova Client Status");
    m_model.Initialise();
    EXPECT_EQ(m_model.Text(), u"Report 1\r\n\r\n");
    EXPECT_FALSE(m_model.Blank());
    EXPECT_EQ(m_timer.starts, 0);
}

TEST_F(StatusDlgModelTest, EachOfTwoQuickPressesBlanksTheTextForHalfASecond)
{
    m_model.Initialise();
    m_model.Refresh();
    EXPECT_EQ(m_model.Text(), u"");
    EXPECT_TRUE(m_model.Blank());
    Advance(100);
    m_model.Refresh(); // the second press, while the box is blank
    EXPECT_EQ(m_builds, 1);

    Advance(399);
    EXPECT_FALSE(m_timer.Fire(m_model));
    EXPECT_EQ(m_model.Text(), u"");
    Advance(1); // 500 ms after the first press
    EXPECT_TRUE(m_timer.Fire(m_model));
    EXPECT_EQ(m_builds, 2);
    // The second press now blanks the new report for its own half second.
    EXPECT_EQ(m_model.Text(), u"");
    EXPECT_TRUE(m_model.Blank());
    Advance(499);
    EXPECT_FALSE(m_timer.Fire(m_model));
    Advance(1);
    EXPECT_TRUE(m_timer.Fire(m_model));
    EXPECT_EQ(m_model.Text(), u"Report 3\r\n\r\n");
    EXPECT_FALSE(m_model.Blank());
    EXPECT_EQ(m_timer.starts, 2);
}

TEST_F(StatusDlgModelTest, AnEarlyTimerWaitsForTheRestAndAShortTextIsRebuiltAtOnce)
{
    m_model.Initialise();
    m_model.Refresh();
    Advance(300);
    m_model.OnTimer(); // a timer that fired before the clock's half second
    EXPECT_EQ(m_model.Text(), u"");
    EXPECT_EQ(m_timer.starts, 2);
    Advance(199);
    EXPECT_FALSE(m_timer.Fire(m_model));
    Advance(1);
    EXPECT_TRUE(m_timer.Fire(m_model));
    EXPECT_EQ(m_model.Text(), u"Report 2\r\n\r\n");

    // Under 10 characters: no blanking.
    CKestrovaStatusDlgModel shortText([] { return std::u16string(u"123456789"); }, m_clock, m_timer);
    shortText.Initialise();
    shortText.Refresh();
    EXPECT_EQ(shortText.Text(), u"123456789");
    EXPECT_FALSE(shortText.Blank());
    EXPECT_EQ(m_timer.starts, 2);
}

} // namespace
