#pragma once
// A log4cxx appender that keeps every event in memory, for tests that check what
// was logged.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/HangGuard.h"

namespace testsupport {

struct CapturedLine {
    std::string logger;
    std::string level;
    std::string message;
    std::string ndc;
};

class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
    CaptureAppender() = default;
    void close() override {}
    bool requiresLayout() const override { return false; }
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

    std::vector<CapturedLine> Lines() const;
    std::vector<std::string> Messages() const;
    bool Contains(const std::string& fragment) const;
    // Until at least `count` messages contain the fragment, for a line another
    // thread logs; false after the time-out.
    bool AwaitContains(const std::string& fragment, std::size_t count = 1,
                       std::chrono::milliseconds timeout = plat::testing::kHangGuard) const;
    void Clear();

private:
    std::size_t CountLocked(const std::string& fragment) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_appended;
    std::vector<CapturedLine> m_lines;
};

// Attaches a capture appender to a logger (the root by default) for the life of
// the object; with logging set up as tests need it: everything at DEBUG.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(const std::string& loggerName = "", bool markInitialized = true);
    ~ScopedLogCapture();
    CaptureAppender& operator*() { return *m_appender; }
    CaptureAppender* operator->() { return m_appender.get(); }

private:
    log4cxx::LoggerPtr m_logger;
    std::shared_ptr<CaptureAppender> m_appender;
    log4cxx::LevelPtr m_oldLevel;
    bool m_oldInitialized;
};

} // namespace testsupport
