#pragma once
// The log lines that other users' processes can make a process write (a refused
// call or connection, a notice and the names it carries, a failure their call
// caused): a few a minute of each kind for each uid, the rest counted and said
// in one line once the uid's minute for that kind is over. Without it one user
// could roll the log files over in seconds and push out everything written
// before, its own earlier attempts included.
//
// The "left out" line is written at the first of: the next line of anyone
// (Admit), a timer set to the end of the earliest minute with lines left out
// (a thread asleep on the limiter's clock until then, started at the first line
// left out), and Flush (a process's stop). Once Admit has returned, every
// minute that was over by then has been said.
//
// An event that a user can repeat at will through a process of one of its
// sessions (its agent registering) is counted per session: a user with seven
// sessions has seven shares of it, each as small as a uid's.
//
// A process that serves other users installs one limiter (SetPeerLineLimiter)
// that all its components share: the remoting layer for its lines about peers,
// the log for every line written while serving a peer's call.
#include <sys/types.h>

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/Clock.h"

namespace plat {

// A kind of line: its own few lines a minute per uid, so a flood of one kind
// never hides another. A kind is known by its address and must outlive every
// limiter that counted it.
class PeerLineKind {
public:
    // Its name in the "left out" line.
    virtual std::string Name() const = 0;
    // Writes the "left out" line where the kind's own lines go. Called with no
    // lock of the limiter held; it must not call the limiter's Admit.
    virtual void SayLeftOut(const std::string& line) const noexcept = 0;

protected:
    ~PeerLineKind() = default;
};

class PeerLineLimiter {
public:
    static constexpr std::uint32_t kLinesPerMinute = 5;
    static constexpr std::uint64_t kMinute = 60 * kTicksPerSecond;
    // Lines counted for the uid as a whole.
    static constexpr std::int64_t kNoSession = -1;

    explicit PeerLineLimiter(IClock& clock) : m_clock(clock) {}
    // Stops the timer; says nothing (a process says what is left with Flush).
    ~PeerLineLimiter();
    PeerLineLimiter(const PeerLineLimiter&) = delete;
    PeerLineLimiter& operator=(const PeerLineLimiter&) = delete;

    // True: the line may be written. False: it is counted for the "left out"
    // line of this uid and kind (in that session of the uid, unless kNoSession).
    bool Admit(uid_t uid, const PeerLineKind& kind, std::int64_t session = kNoSession);
    // Says every count left out so far and starts every uid's minute afresh.
    void Flush();

    // The uids' minutes being counted (one per uid, session and kind).
    std::size_t Windows() const;

private:
    struct Key {
        uid_t uid;
        std::int64_t session;
        const PeerLineKind* kind;
        auto operator<=>(const Key&) const = default;
    };
    struct Window {
        std::uint64_t start = 0;
        std::uint32_t written = 0;
        std::uint64_t leftOut = 0;
    };
    struct Said {
        Key key;
        std::uint64_t leftOut;
    };

    // Takes the windows over at `now` (all when `all`), with their counts to say.
    std::vector<Said> TakeOverLocked(std::uint64_t now, bool all);
    static void Say(const std::vector<Said>& said) noexcept;
    void TimerMain();

    IClock& m_clock;
    // Held while over windows are taken and said, so that no line comes between.
    std::mutex m_sayMutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<Key, Window> m_windows;
    // Every window by its start (all last a minute, so the first ends first).
    std::deque<std::pair<std::uint64_t, Key>> m_order;
    // The ends of the windows with lines left out: the timer's due times.
    std::set<std::pair<std::uint64_t, Key>> m_due;
    bool m_stop = false;
    std::jthread m_timer;
};

// The process's shared limiter; null when none is installed (a component then
// keeps its own, or bounds nothing).
std::shared_ptr<PeerLineLimiter> InstalledPeerLineLimiter() noexcept;
// Installs it for the whole process (nullptr removes it).
void SetPeerLineLimiter(std::shared_ptr<PeerLineLimiter> limiter) noexcept;

} // namespace plat
