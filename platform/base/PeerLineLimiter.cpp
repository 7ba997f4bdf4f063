#include "platform/base/PeerLineLimiter.h"

namespace plat {
namespace {

// Constant-initialised: a library's constructor may ask before this file's
// dynamic initialisation, and the limiter goes (joining its timer) at exit.
constinit std::mutex g_installedMutex;
constinit std::shared_ptr<PeerLineLimiter> g_installed;

} // namespace

PeerLineLimiter::~PeerLineLimiter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_timer.joinable()) m_timer.join();
}

bool PeerLineLimiter::Admit(uid_t uid, const PeerLineKind& kind, std::int64_t session)
{
    std::lock_guard saying(m_sayMutex);
    std::vector<Said> said;
    bool admit = false;
    {
        std::lock_guard lock(m_mutex);
        const std::uint64_t now = m_clock.Monotonic();
        said = TakeOverLocked(now, false);
        auto [it, added] = m_windows.try_emplace(Key{uid, session, &kind});
        Window& window = it->second;
        if (added) {
            window.start = now;
            m_order.emplace_back(now, it->first);
        }
        if (window.written < kLinesPerMinute) {
            ++window.written;
            admit = true;
        } else if (window.leftOut++ == 0) {
            m_due.emplace(window.start + kMinute, it->first);
            if (!m_timer.joinable()) m_timer = std::jthread([this] { TimerMain(); });
            m_wake.notify_all();
        }
    }
    Say(said);
    return admit;
}

void PeerLineLimiter::Flush()
{
    std::lock_guard saying(m_sayMutex);
    std::vector<Said> said;
    {
        std::lock_guard lock(m_mutex);
        said = TakeOverLocked(0, true);
    }
    m_wake.notify_all();
    Say(said);
}

std::size_t PeerLineLimiter::Windows() const
{
    std::lock_guard lock(m_mutex);
    return m_windows.size();
}

std::vector<PeerLineLimiter::Said> PeerLineLimiter::TakeOverLocked(std::uint64_t now, bool all)
{
    std::vector<Said> said;
    while (!m_order.empty()) {
        const auto [start, key] = m_order.front();
        if (!all && now - start < kMinute) break;
        m_order.pop_front();
        const auto it = m_windows.find(key);
        if (it == m_windows.end() || it->second.start != start) continue;
        if (it->second.leftOut > 0) {
            said.push_back({key, it->second.leftOut});
            m_due.erase({start + kMinute, key});
        }
        m_windows.erase(it);
    }
    return said;
}

void PeerLineLimiter::Say(const std::vector<Said>& said) noexcept
{
    for (const Said& s : said) {
        try {
            const std::string session =
                s.key.session == kNoSession ? std::string() : " in session " + std::to_string(s.key.session);
            s.key.kind->SayLeftOut("Left out " + std::to_string(s.leftOut) + " more lines about uid " +
                                   std::to_string(s.key.uid) + session + " in the last minute (" + s.key.kind->Name() +
                                   ")");
        } catch (...) {
            // A line that cannot be made is one line less, never the caller's end.
        }
    }
}

void PeerLineLimiter::TimerMain()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_due.empty()) {
            m_wake.wait(lock, [&] { return m_stop || !m_due.empty(); });
            continue;
        }
        const std::uint64_t due = m_due.begin()->first;
        const bool reached = m_clock.WaitUntil(due, lock, m_wake, [&] {
            return m_stop || m_due.empty() || m_due.begin()->first != due;
        });
        if (!reached || m_stop) continue;
        // In the order Admit takes the locks: no line between taking and saying.
        lock.unlock();
        {
            std::lock_guard saying(m_sayMutex);
            std::vector<Said> said;
            {
                std::lock_guard again(m_mutex);
                said = TakeOverLocked(m_clock.Monotonic(), false);
            }
            Say(said);
        }
        lock.lock();
    }
}

std::shared_ptr<PeerLineLimiter> InstalledPeerLineLimiter() noexcept
{
    std::lock_guard lock(g_installedMutex);
    return g_installed;
}

void SetPeerLineLimiter(std::shared_ptr<PeerLineLimiter> limiter) noexcept
{
    std::shared_ptr<PeerLineLimiter> previous;
    {
        std::lock_guard lock(g_installedMutex);
        previous = std::exchange(g_installed, std::move(limiter));
    }
    // The previous one (its timer joined) goes outside the lock, when nobody
    // else holds it.
}

} // namespace plat
