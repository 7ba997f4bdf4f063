#include "common/QXLog.h"

#include "platform/base/Text.h"

#include <log4cxx/ndc.h>
#include <log4cxx/net/syslogappender.h>
#include <log4cxx/simplelayout.h>
#include <syslog.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/PeerLineLimiter.h"
#include "platform/base/Text.h"

namespace qxlog {
namespace {

std::atomic<bool> g_initialized{false};
std::once_flag g_eventLoggerOnce;
constinit std::atomic<LineOwner> g_lineOwner{nullptr};
// The share of the thread's lines that give none (CLineShareScope).
constinit thread_local LineShare t_share = LineShare::Caller();

// The formatting of every log line: an argument's control characters are
// written as escapes, the format's own text as it is.
class CLogFormatter final : public CStringFormatter {
public:
    void FormatArguments(FormatArgs args, ParseState& state) const override
    {
        CStringFormatter::FormatArguments(args, state);
        for (auto& insert : state.inserts) insert.second = plat::EscapeControlCharacters(insert.second);
    }
};

const CLogFormatter& LogFormatter()
{
    static const CLogFormatter formatter;
    return formatter;
}

void Write(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, std::u16string_view format,
           FormatArgs args)
{
    std::u16string text = LogFormatter().FormatVNoThrow(format, args);
    logger->forcedLog(level, plat::Utf16ToUtf8(text));
}

// The lines of one format on one logger: their "left out" line goes there too.
class LogLineKind final : public plat::PeerLineKind {
public:
    LogLineKind(log4cxx::LoggerPtr logger, std::string name) : m_logger(std::move(logger)), m_name(std::move(name)) {}
    std::string Name() const override { return m_name; }
    void SayLeftOut(const std::string& line) const noexcept override
    {
        LogText(m_logger, Warn(), plat::Utf8ToUtf16(line));
    }

private:
    const log4cxx::LoggerPtr m_logger;
    const std::string m_name;
};

// The kinds met so far. Formats are the program's own texts, so there are few;
// past the bound (a format made from data) the rest share one kind. Never
// destroyed: a limiter may say a kind's count while statics go.
struct LogLineKinds {
    static constexpr std::size_t kMaxKinds = 1024;
    std::mutex mutex;
    std::map<std::pair<std::string, std::u16string>, std::unique_ptr<LogLineKind>> kinds;
    LogLineKind others{log4cxx::Logger::getRootLogger(), "lines of other kinds"};
};

const plat::PeerLineKind& KindOf(const log4cxx::LoggerPtr& logger, std::u16string_view format)
{
    static LogLineKinds* const all = new LogLineKinds;
    std::lock_guard lock(all->mutex);
    std::pair<std::string, std::u16string> key{logger->getName(), std::u16string(format)};
    if (const auto it = all->kinds.find(key); it != all->kinds.end()) return *it->second;
    if (all->kinds.size() >= LogLineKinds::kMaxKinds) return all->others;
    auto kind = std::make_unique<LogLineKind>(logger, "\"" + plat::Utf16ToUtf8(format) + "\"");
    return *all->kinds.emplace(std::move(key), std::move(kind)).first->second;
}

// Whether a line may be written: always, unless the thread serves another
// user's call, the line counts against that user's share, and the share of
// this kind is spent.
bool WithinShare(const log4cxx::LoggerPtr& logger, std::u16string_view format, LineShare share)
{
    if (share.GetKind() == LineShare::Kind::OfThread) share = t_share;
    if (share.GetKind() == LineShare::Kind::Service) return true;
    const LineOwner owner = g_lineOwner.load(std::memory_order_acquire);
    uid_t uid = 0;
    if (owner == nullptr || !owner(&uid)) return true;
    const std::shared_ptr<plat::PeerLineLimiter> limiter = plat::InstalledPeerLineLimiter();
    if (!limiter) return true;
    const std::int64_t session = share.GetKind() == LineShare::Kind::CallerInSession
                                     ? share.Session()
                                     : plat::PeerLineLimiter::kNoSession;
    return limiter->Admit(uid, KindOf(logger, format), session);
}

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

CLineShareScope::CLineShareScope(LineShare share) noexcept : m_previous(t_share)
{
    if (share.GetKind() != LineShare::Kind::OfThread) t_share = share;
}

CLineShareScope::~CLineShareScope() { t_share = m_previous; }

void LogV(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, std::u16string_view format,
          FormatArgs args, LineShare share) noexcept
{
    try {
        if (!logger || !logger->isEnabledFor(level)) return;
        if (!WithinShare(logger, format, share)) return;
        Write(logger, level, format, args);
    } catch (...) {
        // Logging never takes the caller down.
    }
}

void LogPlatformLine(plat::PlatformLogLevel level, std::string_view line) noexcept
{
    log4cxx::LevelPtr mapped;
    switch (level) {
    case plat::PlatformLogLevel::Debug: mapped = Debug(); break;
    case plat::PlatformLogLevel::Info: mapped = Info(); break;
    case plat::PlatformLogLevel::Warning: mapped = Warn(); break;
    case plat::PlatformLogLevel::Error: mapped = Error(); break;
    }
    if (!mapped) mapped = Error();
    try {
        Log(ResolveLogger(kPlatformLoggerName), mapped, u"{0:%s}", plat::Utf8ToUtf16(line));
    } catch (...) {
    }
}

void LogText(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, std::u16string_view text) noexcept
{
    try {
        if (!logger || !logger->isEnabledFor(level)) return;
        const FormatArg arg[] = {FormatArg(text)};
        Write(logger, level, u"{0:%s}", FormatArgs(arg, 1));
    } catch (...) {
    }
}

void SetLineOwner(LineOwner owner) noexcept { g_lineOwner.store(owner, std::memory_order_release); }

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
