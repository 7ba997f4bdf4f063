#include "common/testsupport/CaptureAppender.h"

#include "common/LogLevels.h"
#include "common/QXLog.h"

namespace testsupport {

void CaptureAppender::append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&)
{
    CapturedLine line;
    line.logger = event->getLoggerName();
    line.level = event->getLevel()->toString();
    line.message = event->getMessage();
    event->getNDC(line.ndc);
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    m_appended.notify_all();
}

std::vector<CapturedLine> CaptureAppender::Lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> CaptureAppender::Messages() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (auto& l : m_lines) out.push_back(l.message);
    return out;
}

bool CaptureAppender::Contains(const std::string& fragment) const
{
    std::lock_guard lock(m_mutex);
    for (auto& l : m_lines) {
        if (l.message.find(fragment) != std::string::npos) return true;
    }
    return false;
}

bool CaptureAppender::AwaitContains(const std::string& fragment, std::size_t count,
                                    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_appended.wait_for(lock, timeout, [&] { return CountLocked(fragment) >= count; });
}

std::size_t CaptureAppender::CountLocked(const std::string& fragment) const
{
    std::size_t n = 0;
    for (const auto& l : m_lines) n += l.message.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

void CaptureAppender::Clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

ScopedLogCapture::ScopedLogCapture(const std::string& loggerName, bool markInitialized)
    : m_logger(loggerName.empty() ? log4cxx::Logger::getRootLogger() : log4cxx::Logger::getLogger(loggerName)),
      m_appender(std::make_shared<CaptureAppender>()), m_oldLevel(m_logger->getLevel()),
      m_oldInitialized(qxlog::IsLoggingInitialized())
{
    // The test main made them already; a program with a main of its own still gets
    // them here, on the test's own thread, before any worker logs.
    qxlog::CreateLogLevels();
    m_logger->addAppender(m_appender);
    m_logger->setLevel(log4cxx::Level::getDebug());
    if (markInitialized) qxlog::SetLoggingInitialized(true);
}

ScopedLogCapture::~ScopedLogCapture()
{
    m_logger->removeAppender(m_appender);
    m_logger->setLevel(m_oldLevel);
    qxlog::SetLoggingInitialized(m_oldInitialized);
}

} // namespace testsupport
