#pragma once
// The remoting layer's lines as a test sees them: its sink while the object
// lives, each line kept, a line awaited as it comes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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
                m_lines.push_back({level, line});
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
        return CountLocked(parts, level);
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
        for (const Line& line : m_lines) all += line.text + "\n";
        return all;
    }

private:
    struct Line {
        RemotingLogLevel level;
        std::string text;
    };
    // Lines holding every part, at the level when one is given.
    std::size_t CountLocked(const std::vector<std::string>& parts, std::optional<RemotingLogLevel> level = {}) const
    {
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& line) {
            return (!level || line.level == *level) &&
                   std::all_of(parts.begin(), parts.end(),
                               [&](const std::string& part) { return line.text.find(part) != std::string::npos; });
        }));
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
};

} // namespace plat::remote::testing
