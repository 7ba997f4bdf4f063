#pragma once
// The remoting layer's lines as a test sees them: its sink while the object
// lives, each line kept, a line awaited as it comes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/remote/RemotingRuntime.h"

namespace plat::remote::testing {

class LogLines {
public:
    LogLines()
    {
        SetRemotingLogSink([this](RemotingLogLevel level, const std::string& line) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
                m_levels.push_back(level);
            }
            m_changed.notify_all();
        });
    }
    ~LogLines() { SetRemotingLogSink(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Lines holding every one of the parts.
    std::size_t Count(const std::vector<std::string>& parts) const
    {
        std::lock_guard lock(m_mutex);
        return CountLocked(parts);
    }
    // Such lines written at the level.
    std::size_t CountAt(RemotingLogLevel level, const std::vector<std::string>& parts) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (std::size_t i = 0; i < m_lines.size(); ++i) n += m_levels[i] == level && Holds(m_lines[i], parts) ? 1 : 0;
        return n;
    }
    // Until at least `count` such lines came; false after the real time-out.
    bool Await(const std::vector<std::string>& parts, std::chrono::milliseconds wait, std::size_t count = 1)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, wait, [&] { return CountLocked(parts) >= count; });
    }
    std::string All() const
    {
        std::lock_guard lock(m_mutex);
        std::string all;
        for (const auto& line : m_lines) all += line + "\n";
        return all;
    }

private:
    static bool Holds(const std::string& line, const std::vector<std::string>& parts)
    {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& part) { return line.find(part) != std::string::npos; });
    }
    std::size_t CountLocked(const std::vector<std::string>& parts) const
    {
        return static_cast<std::size_t>(
            std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) { return Holds(line, parts); }));
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<RemotingLogLevel> m_levels;
};

} // namespace plat::remote::testing
