#include "common/QXLog.h"

#include <log4cxx/ndc.h>
#include <log4cxx/net/syslogappender.h>
#include <log4cxx/simplelayout.h>
#include <syslog.h>

#include <atomic>
#include <mutex>

#include "platform/base/Text.h"

namespace qxlog {
namespace {

std::atomic<bool> g_initialized{false};
std::once_flag g_eventLoggerOnce;

log4cxx::AppenderPtr MakeSyslogAppender()
{
    auto appender = std::make_shared<log4cxx::net::SyslogAppender>(std::make_shared<log4cxx::SimpleLayout>(),
                                                                   "localhost", LOG_USER);
    appender->setName("EventAppender");
    return appender;
}

} // namespace

bool IsLoggingInitialized() noexcept { return g_initialized.load(std::memory_order_acquire); }
void SetLoggingInitialized(bool initialized) noexcept { g_initialized.store(initialized, std::memory_order_release); }

log4cxx::LoggerPtr EventLogger()
{
    auto logger = log4cxx::Logger::getLogger("LogHelp.EventLogger");
    std::call_once(g_eventLoggerOnce, [&] {
        logger->setLevel(log4cxx::Level::getError());
        logger->setAdditivity(false);
        logger->addAppender(MakeSyslogAppender());
    });
    return logger;
}

void SetEventLogAppender(const log4cxx::AppenderPtr& appender)
{
    auto logger = EventLogger();
    logger->removeAllAppenders();
    logger->addAppender(appender ? appender : MakeSyslogAppender());
}

log4cxx::LoggerPtr ResolveLogger(const char* name)
{
    return IsLoggingInitialized() ? log4cxx::Logger::getLogger(name) : EventLogger();
}

void LogV(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, std::u16string_view format,
          FormatArgs args) noexcept
{
    try {
        if (!logger || !logger->isEnabledFor(level)) return;
        std::u16string text = CStringFormatter::Shared().FormatVNoThrow(format, args);
        logger->forcedLog(level, plat::Utf16ToUtf8(text));
    } catch (...) {
        // Logging never takes the caller down.
    }
}

} // namespace qxlog

log4cxx::LoggerPtr QXGetGlobalLogger() { return qxlog::ResolveLogger("KestrovaGlobal"); }

log4cxx::LoggerPtr GetNamedLogger(std::u16string_view name)
{
    if (name.empty()) return log4cxx::Logger::getRootLogger();
    return log4cxx::Logger::getLogger(plat::Utf16ToUtf8(name));
}

CTraceScope::CTraceScope(std::u16string functionName, std::u16string firstName, std::u16string firstValue,
                         std::u16string secondName, std::u16string secondValue)
    : m_function(std::move(functionName)), m_firstName(std::move(firstName)), m_firstValue(std::move(firstValue)),
      m_secondName(std::move(secondName)), m_secondValue(std::move(secondValue))
{
    if (!qxlog::IsLoggingInitialized()) return;
    m_active = true;
    try {
        auto depth = log4cxx::NDC::getDepth();
        if (depth <= 4) {
            log4cxx::NDC::push(plat::Utf16ToUtf8(m_function));
            m_pushed = true;
        } else if (depth == 5) {
            log4cxx::NDC::push("...");
            m_pushed = true;
        }
        auto colons = m_function.find(u"::");
        if (colons != std::u16string::npos) {
            m_loggerName += u".";
            m_loggerName += m_function.substr(0, colons);
        }
    } catch (...) {
    }
    LogLine(u"Entering -> [");
}

CTraceScope::~CTraceScope()
{
    if (!m_active) return;
    LogLine(u"Leaving  -> [");
    if (m_pushed) {
        try {
            log4cxx::NDC::pop();
        } catch (...) {
        }
    }
}

void CTraceScope::LogLine(std::u16string_view arrow) const noexcept
{
    try {
        auto logger = GetNamedLogger(m_loggerName);
        if (!logger->isEnabledFor(log4cxx::Level::getDebug())) return;
        std::u16string format(arrow);
        if (m_firstName.empty()) {
            format += u"{0:%s}]";
            qxlog::Log(logger, qxlog::Debug(), format, m_function);
        } else if (m_secondName.empty()) {
            format += u"{0:%s}] ({1:%s}={2:%s})";
            qxlog::Log(logger, qxlog::Debug(), format, m_function, m_firstName, m_firstValue);
        } else {
            format += u"{0:%s}] ({1:%s}={2:%s}, {3:%s}={4:%s})";
            qxlog::Log(logger, qxlog::Debug(), format, m_function, m_firstName, m_firstValue, m_secondName,
                       m_secondValue);
        }
    } catch (...) {
    }
}
