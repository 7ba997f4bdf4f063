#pragma once
// Per-class loggers, the global logger and the trace scope. Code never calls
// log4cxx directly: each class declares its logger with QX_CLASS_LOGGER("Area.Name")
// and logs through Log(level, format, args...), which formats (positional inserts,
// see StringFormatter.h) only when the level is enabled and never fails.
//
// Until logging has been set up every logger is "LogHelp.EventLogger", whose level
// is ERROR and whose only appender writes to the system log (syslog), so errors of
// an early start-up still reach the administrator.
//
// Every line passes LogV, which writes each formatted argument with its control
// characters escaped (plat::EscapeControlCharacters: "\n", "\r", "\x1b", ...), so
// no text of another process or of a file starts a line or hides one, whatever
// layout or appender (file, syslog) the line then reaches. Only the format, the
// program's own text, may hold a line break.
//
// A line logged while the thread serves another user's call is charged to that
// user: a few lines a minute of each kind (its logger and format) per uid, the
// rest counted and said in one line (platform/base/PeerLineLimiter.h), once the
// program has installed a limiter and named whose call a thread serves
// (SetLineOwner; common/remoting does it). A kind is the message: a line made
// of a text of its own puts that text in its format, never behind a bare
// "{0:%s}" that other messages share.
//
// What the service says about its own work and state (a session found, an
// agent started, registered or lost, a power change decided) is charged to
// nobody, even when a user's call started that work: the work runs in a
// CServiceWork scope, or the line says LineShare::Service(). An event a user can
// repeat at will through a process of one of its sessions (its agent
// registering, its log-on notice) is charged per session
// (LineShare::CallerInSession), so a user with seven sessions is logged as
// seven.
#include <sys/types.h>

#include <log4cxx/appender.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/StringFormatter.h"
#include "platform/base/PlatformLog.h"

namespace qxlog {

// The platform layer's lines in the program's own log (a program installs it
// with plat::SetPlatformLogSink once its logging is set up): each on the
// logger kPlatformLoggerName at the matching level.
inline constexpr const char* kPlatformLoggerName = "Platform";
void LogPlatformLine(plat::PlatformLogLevel level, std::string_view line) noexcept;

inline log4cxx::LevelPtr Debug() { return log4cxx::Level::getDebug(); }
inline log4cxx::LevelPtr Info() { return log4cxx::Level::getInfo(); }
inline log4cxx::LevelPtr Warn() { return log4cxx::Level::getWarn(); }
inline log4cxx::LevelPtr Error() { return log4cxx::Level::getError(); }

// True once the program's logging manager has configured log4cxx.
bool IsLoggingInitialized() noexcept;
void SetLoggingInitialized(bool initialized) noexcept;

// "LogHelp.EventLogger": level ERROR, no additivity, one appender to the system log.
log4cxx::LoggerPtr EventLogger();
// Replaces the event logger's destination (tests capture it; nullptr restores syslog).
void SetEventLogAppender(const log4cxx::AppenderPtr& appender);

// The logger of that name once logging is set up, else the event logger.
log4cxx::LoggerPtr ResolveLogger(const char* name);

// Whose share of the log a line counts against while the thread serves a
// user's call (a thread that serves no call, or root's, is charged nothing).
class LineShare {
public:
    // The thread's: the innermost CServiceWork or CLineShareScope, else the caller's.
    static constexpr LineShare OfThread() noexcept { return LineShare(Kind::OfThread, -1); }
    // The caller's uid: what its own input makes the service say (a refusal, the
    // names it passes, a failure its call caused).
    static constexpr LineShare Caller() noexcept { return LineShare(Kind::Caller, -1); }
    // Nobody's: the service's own work and state. Never left out.
    static constexpr LineShare Service() noexcept { return LineShare(Kind::Service, -1); }
    // The caller's uid within one of its sessions (a session the caller's
    // process was found in, never a number it passed unchecked).
    static constexpr LineShare CallerInSession(std::int64_t session) noexcept
    {
        return LineShare(Kind::CallerInSession, session);
    }

    enum class Kind { OfThread, Caller, Service, CallerInSession };
    constexpr Kind GetKind() const noexcept { return m_kind; }
    constexpr std::int64_t Session() const noexcept { return m_session; }

private:
    constexpr LineShare(Kind kind, std::int64_t session) noexcept : m_kind(kind), m_session(session) {}
    Kind m_kind;
    std::int64_t m_session;
};

// While one lives on a thread, the lines the thread logs without a share of
// their own count against the given share (scopes nest; the innermost holds).
class CLineShareScope {
public:
    explicit CLineShareScope(LineShare share) noexcept;
    ~CLineShareScope();
    CLineShareScope(const CLineShareScope&) = delete;
    CLineShareScope& operator=(const CLineShareScope&) = delete;

private:
    LineShare m_previous;
};

// The thread does the service's own work (a refresh of the sessions, which a
// call may have asked for): what it logs is charged to nobody.
class CServiceWork {
public:
    CServiceWork() noexcept : m_scope(LineShare::Service()) {}

private:
    CLineShareScope m_scope;
};

// Formats and logs when the logger is enabled for the level (and the line is
// within its share). Never throws.
void LogV(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, std::u16string_view format,
          FormatArgs args, LineShare share = LineShare::OfThread()) noexcept;

// Logs a text made elsewhere, escaped as an argument is, and charged to nobody:
// for lines that were bounded where they were made (the remoting layer's own).
void LogText(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, std::u16string_view text) noexcept;

// Whose call the calling thread serves: true with the uid when its lines are to
// be charged to that uid. Read on every line, from any thread.
using LineOwner = bool (*)(uid_t* uid) noexcept;
// nullptr: no line is charged.
void SetLineOwner(LineOwner owner) noexcept;

template <class... A>
void Log(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, std::u16string_view format,
         const A&... args) noexcept
{
    if (!logger || !logger->isEnabledFor(level)) return;
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
    LogV(logger, level, format, FormatArgs(list, sizeof...(A)));
}

// Log, counted against the given share.
template <class... A>
void LogShared(const log4cxx::LoggerPtr& logger, LineShare share, const log4cxx::LevelPtr& level,
               std::u16string_view format, const A&... args) noexcept
{
    if (!logger || !logger->isEnabledFor(level)) return;
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
    LogV(logger, level, format, FormatArgs(list, sizeof...(A)), share);
}

} // namespace qxlog

// "KestrovaGlobal" once logging is set up, else the event logger.
log4cxx::LoggerPtr QXGetGlobalLogger();
// The root logger for an empty name, else the logger of that name.
log4cxx::LoggerPtr GetNamedLogger(std::u16string_view name);

template <class... A>
void LogGlobal(const log4cxx::LevelPtr& level, std::u16string_view format, const A&... args) noexcept
{
    qxlog::Log(QXGetGlobalLogger(), level, format, args...);
}

// Logs on the logger of that name, without the event-log fallback.
template <class... A>
void LogToLogger(std::u16string_view loggerName, const log4cxx::LevelPtr& level, std::u16string_view format,
                 const A&... args) noexcept
{
    try {
        qxlog::Log(GetNamedLogger(loggerName), level, format, args...);
    } catch (...) {
    }
}

// Declares a class's logger members. Leaves the class's access at private.
// LogShared logs with a share of its own (qxlog::LineShare).
#define QX_CLASS_LOGGER(NAME)                                                                         \
private:                                                                                              \
    static log4cxx::LoggerPtr QXGetLogger() { return ::qxlog::ResolveLogger(NAME); }                  \
    template <class... QxArgs>                                                                        \
    static void Log(const log4cxx::LevelPtr& level, std::u16string_view format, const QxArgs&... args) \
    {                                                                                                 \
        ::qxlog::Log(QXGetLogger(), level, format, args...);                                          \
    }                                                                                                 \
    template <class... QxArgs>                                                                        \
    static void LogShared(::qxlog::LineShare share, const log4cxx::LevelPtr& level,                   \
                          std::u16string_view format, const QxArgs&... args)                          \
    {                                                                                                 \
        ::qxlog::LogShared(QXGetLogger(), share, level, format, args...);                             \
    }

// Logs entry and exit of a method at DEBUG on "Trace.<Class>" and keeps the names
// of the running methods in the log's nested diagnostic context (five at most,
// then "...").
class CTraceScope {
public:
    explicit CTraceScope(std::u16string functionName, std::u16string firstName = {}, std::u16string firstValue = {},
                         std::u16string secondName = {}, std::u16string secondValue = {});
    ~CTraceScope();
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

    const std::u16string& GetLoggerName() const noexcept { return m_loggerName; }

private:
    void LogLine(std::u16string_view arrow) const noexcept;

    std::u16string m_function;
    std::u16string m_firstName, m_firstValue, m_secondName, m_secondValue;
    std::u16string m_loggerName = u"Trace";
    bool m_active = false;
    bool m_pushed = false;
};
