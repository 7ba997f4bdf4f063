#include "pelluvin/messages/MalformedMessageLog.h"

#include "common/QXLog.h"
#include "platform/base/Clock.h"

namespace {
constexpr std::uint64_t kMinute = 60 * plat::kTicksPerSecond;
} // namespace

void CMalformedMessageLog::SayLeftOut(SOCKET sock, const Window& window)
{
    if (window.leftOut == 0) return;
    qxlog::Log(QXGetGlobalLogger(), qxlog::Warn(),
               u"Left out {0:%d} more malformed messages from conn={1:%d} in the last minute.", window.leftOut, sock);
}

bool CMalformedMessageLog::Admit(SOCKET sock)
{
    const std::uint64_t now = plat::Clock().Monotonic();
    std::lock_guard lock(m_mutex);
    // Minutes that are over are said and forgotten: a connection that has gone
    // leaves nothing behind for long.
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (now - it->second.start < kMinute) {
            ++it;
            continue;
        }
        SayLeftOut(it->first, it->second);
        it = m_windows.erase(it);
    }
    auto [it, added] = m_windows.try_emplace(sock);
    if (added) it->second.start = now;
    if (it->second.logged < kLinesPerMinute) {
        ++it->second.logged;
        return true;
    }
    ++it->second.leftOut;
    return false;
}

std::uint64_t CMalformedMessageLog::LeftOut(SOCKET sock) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_windows.find(sock);
    return it == m_windows.end() ? 0 : it->second.leftOut;
}
