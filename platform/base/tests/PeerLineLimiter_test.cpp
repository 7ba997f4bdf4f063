#include "platform/base/PeerLineLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/HangGuard.h"

namespace {

using plat::PeerLineLimiter;

// A kind that keeps its "left out" lines, and lets a test await one.
class KeptKind final : public plat::PeerLineKind {
public:
    explicit KeptKind(std::string name) : m_name(std::move(name)) {}
    std::string Name() const override { return m_name; }
    void SayLeftOut(const std::string& line) const noexcept override
    {
        {
            std::lock_guard lock(m_mutex);
            m_said.push_back(line);
        }
        m_changed.notify_all();
    }
    std::vector<std::string> Said() const
    {
        std::lock_guard lock(m_mutex);
        return m_said;
    }
    bool AwaitSaid(std::size_t count) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, plat::testing::kHangGuard, [&] { return m_said.size() >= count; });
    }

private:
    std::string m_name;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable std::vector<std::string> m_said;
};

constexpr uid_t kUser = 65534;

// Admits `count` lines; how many were admitted.
int Admitted(PeerLineLimiter& limiter, uid_t uid, const plat::PeerLineKind& kind, int count)
{
    int admitted = 0;
    for (int i = 0; i < count; ++i) admitted += limiter.Admit(uid, kind) ? 1 : 0;
    return admitted;
}

// Five lines a minute of a kind per uid: the fifth is written, the sixth is
// counted; a minute later the uid has five again.
TEST(PeerLineLimiter, FiveLinesAMinuteOfAKindPerUid)
{
    plat::ManualClock clock;
    // Kinds outlive the limiter that counts them.
    KeptKind refusals("refusals"), notices("notices");
    PeerLineLimiter limiter(clock);
    EXPECT_EQ(4, Admitted(limiter, kUser, refusals, 4));
    EXPECT_TRUE(limiter.Admit(kUser, refusals)) << "the fifth";
    EXPECT_FALSE(limiter.Admit(kUser, refusals)) << "the sixth";
    // Another kind, another uid: shares of their own.
    EXPECT_EQ(5, Admitted(limiter, kUser, notices, 5));
    EXPECT_EQ(5, Admitted(limiter, 1000, refusals, 5));
    EXPECT_FALSE(limiter.Admit(1000, refusals));

    clock.Advance(PeerLineLimiter::kMinute - 1);
    EXPECT_FALSE(limiter.Admit(kUser, refusals)) << "just before the minute ends";
    clock.Advance(1);
    EXPECT_TRUE(limiter.Admit(kUser, refusals)) << "once it has ended";
    EXPECT_EQ(4, Admitted(limiter, kUser, refusals, 5));
}

// The count left out is said once the minute is over, at the next line of
// anyone, before that line; a minute with nothing left out says nothing.
TEST(PeerLineLimiter, TheCountIsSaidAtTheNextLineOfAnyoneOnceTheMinuteIsOver)
{
    plat::ManualClock clock;
    KeptKind refusals("refusals"), others("others");
    PeerLineLimiter limiter(clock);
    Admitted(limiter, kUser, refusals, 5 + 9995);
    Admitted(limiter, 1000, others, 3);
    clock.Advance(PeerLineLimiter::kMinute - 1);
    limiter.Admit(0, others);
    EXPECT_TRUE(refusals.Said().empty()) << "said before the minute ended";

    clock.Advance(1);
    limiter.Admit(0, others);
    EXPECT_EQ(std::vector<std::string>{"Left out 9995 more lines about uid 65534 in the last minute (refusals)"},
              refusals.Said());
    EXPECT_TRUE(others.Said().empty());
    // Said once: the window is gone, and the uid starts afresh.
    clock.Advance(PeerLineLimiter::kMinute);
    limiter.Admit(0, others);
    EXPECT_EQ(1u, refusals.Said().size());
    EXPECT_EQ(1u, limiter.Windows()) << "the minutes that ended are forgotten";
}

// When the lines stop, the count is still said: the timer sleeps until the end
// of the minute and says it then, with no line to bring it. Without lines left
// out it does not wait on the clock at all.
TEST(PeerLineLimiter, TheTimerSaysTheCountWhenTheMinuteEndsAndSleepsOtherwise)
{
    plat::ManualClock clock;
    KeptKind refusals("refusals");
    PeerLineLimiter limiter(clock);
    Admitted(limiter, kUser, refusals, 5);
    EXPECT_EQ(0u, clock.Waiting()) << "a timer waits with nothing to say";

    Admitted(limiter, kUser, refusals, 7);
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));
    clock.Advance(PeerLineLimiter::kMinute - 1);
    EXPECT_TRUE(refusals.Said().empty());

    clock.Advance(1);
    ASSERT_TRUE(refusals.AwaitSaid(1));
    EXPECT_EQ("Left out 7 more lines about uid 65534 in the last minute (refusals)", refusals.Said()[0]);
    EXPECT_EQ(0u, limiter.Windows());
    // Nothing more to say: it waits for the next count, not for the clock.
    EXPECT_EQ(0u, clock.Waiting());
    EXPECT_EQ(1u, clock.WaitsStarted());
}

// The minute is the uid's, from its first line: five lines at 0 s and a sixth
// at 30 s are said when that minute ends, at 60 s, not a minute after the
// first line left out.
TEST(PeerLineLimiter, TheTimerSaysTheCountWhenTheUidsMinuteEndsNotAMinuteAfterTheFirstLineLeftOut)
{
    plat::ManualClock clock;
    KeptKind refusals("refusals");
    PeerLineLimiter limiter(clock);
    EXPECT_EQ(5, Admitted(limiter, kUser, refusals, 5));
    clock.AdvanceSeconds(30);
    EXPECT_FALSE(limiter.Admit(kUser, refusals));
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));

    clock.Advance(30 * plat::kTicksPerSecond - 1);
    EXPECT_TRUE(refusals.Said().empty()) << "said before the minute ended";
    clock.Advance(1);
    ASSERT_TRUE(refusals.AwaitSaid(1)) << "not said when the minute that began at 0 s ended";
    EXPECT_EQ("Left out 1 more lines about uid 65534 in the last minute (refusals)", refusals.Said()[0]);
}

// Once a count is said, by the next line or by Flush, the timer has nothing
// due: it sleeps until the next count, and does not wait on the clock again
// and again for the minute already said. It still says the next count.
TEST(PeerLineLimiter, OnceTheCountIsSaidTheTimerStopsWaitingOnTheClock)
{
    for (const bool byFlush : {false, true}) {
        SCOPED_TRACE(byFlush ? "said by Flush" : "said by the next line");
        plat::ManualClock clock;
        KeptKind refusals("refusals"), others("others");
        PeerLineLimiter limiter(clock);
        Admitted(limiter, kUser, refusals, 6);
        ASSERT_TRUE(clock.AwaitWaitsStarted(1));
        if (byFlush) {
            limiter.Flush();
            EXPECT_EQ(1u, refusals.Said().size());
            // The minute that was due passes with nothing left to say.
            clock.Advance(PeerLineLimiter::kMinute);
        } else {
            clock.Advance(PeerLineLimiter::kMinute);
            limiter.Admit(1000, others);
            ASSERT_TRUE(refusals.AwaitSaid(1));
        }
        // The timer is asleep on its condition, not on the clock. Checking that
        // no wait follows can only take a while; a timer that keeps waiting on a
        // due time already past starts its next wait within microseconds.
        EXPECT_FALSE(clock.AwaitWaitsStarted(2, std::chrono::milliseconds(200)))
            << clock.WaitsStarted() << " waits on the clock with nothing due";

        Admitted(limiter, kUser, refusals, 8);
        ASSERT_TRUE(clock.AwaitWaitsStarted(2));
        clock.Advance(PeerLineLimiter::kMinute);
        ASSERT_TRUE(refusals.AwaitSaid(2));
        EXPECT_EQ("Left out 3 more lines about uid 65534 in the last minute (refusals)", refusals.Said()[1]);
    }
}

// Flush (a process's stop) says every count at once.
TEST(PeerLineLimiter, FlushSaysEveryCountAtOnce)
{
    plat::ManualClock clock;
    KeptKind refusals("refusals"), notices("notices");
    PeerLineLimiter limiter(clock);
    Admitted(limiter, kUser, refusals, 8);
    Admitted(limiter, 1000, notices, 6);
    Admitted(limiter, 1001, notices, 2);
    limiter.Flush();
    EXPECT_EQ(std::vector<std::string>{"Left out 3 more lines about uid 65534 in the last minute (refusals)"},
              refusals.Said());
    EXPECT_EQ(std::vector<std::string>{"Left out 1 more lines about uid 1000 in the last minute (notices)"},
              notices.Said());
    EXPECT_EQ(0u, limiter.Windows());
    EXPECT_TRUE(limiter.Admit(kUser, refusals)) << "a new minute";
}

TEST(PeerLineLimiter, OneLimiterIsInstalledForTheProcess)
{
    EXPECT_EQ(nullptr, plat::InstalledPeerLineLimiter());
    plat::ManualClock clock;
    auto limiter = std::make_shared<PeerLineLimiter>(clock);
    plat::SetPeerLineLimiter(limiter);
    EXPECT_EQ(limiter, plat::InstalledPeerLineLimiter());
    plat::SetPeerLineLimiter(nullptr);
    EXPECT_EQ(nullptr, plat::InstalledPeerLineLimiter());
}

} // namespace
