#include <gtest/gtest.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/ndc.h>
#include <log4cxx/spi/loggingevent.h>

#include <string>
#include <vector>

#include <sstream>
#include <stdexcept>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/QXLogLayout.h"
#include "common/remoting/RemotingLogSink.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/PeerLineLimiter.h"
#include "platform/com/remote/CallContext.h"
// For the remoting layer's own log call and a served call's context on this
// thread; its generated server classes have no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include "platform/com/remote/RemoteCore.h"
#pragma GCC diagnostic pop

using testsupport::CaptureAppender;
using testsupport::ScopedLogCapture;

namespace {

class CSample {
public:
    static log4cxx::LoggerPtr Logger() { return QXGetLogger(); }
    static void Warn(int n) { Log(qxlog::Warn(), u"warned {0:%d}", n); }
    QX_CLASS_LOGGER("Store.CSample")
};

} // namespace

TEST(Loggers, FallBackToEventLoggerBeforeSetUp)
{
    qxlog::SetLoggingInitialized(false);
    EXPECT_EQ(CSample::Logger()->getName(), "LogHelp.EventLogger");
    EXPECT_EQ(QXGetGlobalLogger()->getName(), "LogHelp.EventLogger");
    auto events = std::make_shared<CaptureAppender>();
    qxlog::SetEventLogAppender(events);
    CSample::Warn(1); // below the event logger's ERROR level: goes nowhere
    LogGlobal(qxlog::Info(), u"info");
    LogGlobal(qxlog::Error(), u"error {0:%s}", u"early");
    qxlog::SetEventLogAppender(nullptr);
    ASSERT_EQ(events->Messages().size(), 1u);
    EXPECT_EQ(events->Messages()[0], "error early");

    ScopedLogCapture capture;
    EXPECT_EQ(CSample::Logger()->getName(), "Store.CSample");
    EXPECT_EQ(QXGetGlobalLogger()->getName(), "KestrovaGlobal");
    EXPECT_EQ(GetNamedLogger(u"")->getName(), log4cxx::Logger::getRootLogger()->getName());
    CSample::Warn(2);
    ASSERT_EQ(capture->Lines().size(), 1u);
    EXPECT_EQ(capture->Lines()[0].logger, "Store.CSample");
    EXPECT_EQ(capture->Lines()[0].message, "warned 2");
}

TEST(Loggers, DisabledLevelSkipsFormattingAndBadFormatsNeverThrow)
{
    ScopedLogCapture capture;
    GetNamedLogger(u"Quiet")->setLevel(log4cxx::Level::getError());
    LogToLogger(u"Quiet", qxlog::Debug(), u"{0:%d}", 1);
    EXPECT_TRUE(capture->Lines().empty());
    LogToLogger(u"Loud", qxlog::Info(), u"{0:%d} {0:%d}", 1);
    EXPECT_EQ(capture->Messages().back(), "{0:%d} {0:%d}***formatting error***");
    GetNamedLogger(u"Quiet")->setLevel(nullptr);
}

TEST(TraceScope, EnteringAndLeavingLines)
{
    ScopedLogCapture capture;
    {
        CTraceScope a(u"CCultureHelper::Init");
        CTraceScope b(u"Main", u"id", u"7");
        CTraceScope c(u"CX::Y", u"a", u"1", u"b", u"2");
        CTraceScope d(u"CX::Z", u"", u"", u"b", u"2"); // a second pair alone is not shown
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Trace.CCultureHelper", "Entering -> [CCultureHelper::Init]"},
        {"Trace", "Entering -> [Main] (id=7)"},
        {"Trace.CX", "Entering -> [CX::Y] (a=1, b=2)"},
        {"Trace.CX", "Entering -> [CX::Z]"},
        {"Trace.CX", "Leaving  -> [CX::Z]"},
        {"Trace.CX", "Leaving  -> [CX::Y] (a=1, b=2)"},
        {"Trace", "Leaving  -> [Main] (id=7)"},
        {"Trace.CCultureHelper", "Leaving  -> [CCultureHelper::Init]"},
    };
    auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].logger, expected[i].first) << i;
        EXPECT_EQ(lines[i].message, expected[i].second) << i;
        EXPECT_EQ(lines[i].level, "DEBUG");
    }
}

TEST(TraceScope, ContextHoldsFiveNamesThenEllipsis)
{
    ScopedLogCapture capture;
    log4cxx::NDC::clear();
    {
        std::vector<std::unique_ptr<CTraceScope>> scopes;
        for (int i = 0; i < 8; ++i) scopes.push_back(std::make_unique<CTraceScope>(u"C::M" + std::u16string(1, u'0' + i)));
        EXPECT_EQ(log4cxx::NDC::getDepth(), 6);
        std::string ndc;
        log4cxx::NDC::get(ndc);
        EXPECT_EQ(ndc, "C::M0 C::M1 C::M2 C::M3 C::M4 ...");
        while (!scopes.empty()) scopes.pop_back();
    }
    EXPECT_EQ(log4cxx::NDC::getDepth(), 0);
    EXPECT_EQ(capture->Lines().size(), 16u);
}

TEST(TraceScope, InactiveBeforeSetUpAndStillPushesWithDebugOff)
{
    log4cxx::NDC::clear();
    qxlog::SetLoggingInitialized(false);
    {
        CTraceScope early(u"C::Early");
        EXPECT_EQ(log4cxx::NDC::getDepth(), 0);
    }
    ScopedLogCapture capture;
    log4cxx::Logger::getLogger("Trace")->setLevel(log4cxx::Level::getInfo());
    {
        CTraceScope quiet(u"C::Quiet");
        EXPECT_EQ(log4cxx::NDC::getDepth(), 1);
    }
    EXPECT_EQ(log4cxx::NDC::getDepth(), 0);
    EXPECT_TRUE(capture->Lines().empty());
    log4cxx::Logger::getLogger("Trace")->setLevel(nullptr);
}

namespace {

// Formats every event with its layout, as a file appender writes it.
class FormattingAppender : public log4cxx::AppenderSkeleton {
public:
    void close() override {}
    bool requiresLayout() const override { return true; }
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override
    {
        log4cxx::LogString line;
        getLayout()->format(line, event, pool);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

} // namespace

TEST(LogLayout, ContextIsEmptyOutsideEveryScopeAndShownInsideNestedOnes)
{
    // Made by name, as a properties file makes it.
    auto layout = log4cxx::cast<log4cxx::Layout>(
        log4cxx::helpers::ObjectPtr(log4cxx::helpers::Class::forName("KestrovaPatternLayout").newInstance()));
    ASSERT_TRUE(layout);
    log4cxx::helpers::Pool pool;
    layout->setOption("ConversionPattern", "%c [%x] [%ndc] %m");
    layout->activateOptions(pool);

    auto appender = std::make_shared<FormattingAppender>();
    appender->setLayout(layout);
    ScopedLogCapture capture;
    log4cxx::Logger::getRootLogger()->addAppender(appender);
    log4cxx::NDC::clear();
    LogToLogger(u"Area", qxlog::Info(), u"outside");
    {
        CTraceScope outer(u"C::Outer");
        CTraceScope inner(u"C::Inner");
        LogToLogger(u"Area", qxlog::Info(), u"inside");
    }
    LogToLogger(u"Area", qxlog::Info(), u"after");
    log4cxx::Logger::getRootLogger()->removeAppender(appender);

    std::vector<std::string> lines;
    for (const auto& line : appender->lines)
        if (line.rfind("Area ", 0) == 0) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"Area [] [] outside", "Area [C::Outer C::Inner] [C::Outer C::Inner] inside",
                                               "Area [] [] after"}));
    // The layout the manager falls back on is the same.
    log4cxx::spi::LoggingEventPtr event = std::make_shared<log4cxx::spi::LoggingEvent>(
        "Area", log4cxx::Level::getInfo(), "plain", log4cxx::spi::LocationInfo::getLocationUnavailable());
    log4cxx::LogString text;
    qxlog::MakePatternLayout("%c %x- %m")->format(text, event, pool);
    EXPECT_EQ(text, "Area - plain");
}

namespace {

// The logger's lines as the service's file appender writes them.
class RenderedLines {
public:
    RenderedLines()
    {
        m_appender->setLayout(qxlog::MakePatternLayout("%d{yyyy-MM-dd HH:mm:ss,SSS} [%t] %-5p %c %x - %m%n"));
        log4cxx::Logger::getRootLogger()->addAppender(m_appender);
    }
    ~RenderedLines() { log4cxx::Logger::getRootLogger()->removeAppender(m_appender); }
    // Everything written, as the file would hold it.
    std::string Text() const
    {
        std::string text;
        for (const auto& line : m_appender->lines) text += line;
        return text;
    }

private:
    std::shared_ptr<FormattingAppender> m_appender = std::make_shared<FormattingAppender>();
};

std::size_t LineCount(const std::string& text)
{
    std::size_t n = 0;
    for (const char c : text) n += c == '\n' ? 1 : 0;
    return n;
}

class CEscapeSample {
public:
    static void Notice(const std::u16string& user) { Log(qxlog::Info(), u"notified for user={0:%s}", user); }
    QX_CLASS_LOGGER("KestrovaQX.CEscapeSample")
};

} // namespace

// A value's control characters are written as escapes wherever it is formatted
// into a line; the format's own text is left as it is.
TEST(LogEscaping, ArgumentsControlCharactersAreEscaped)
{
    struct Case {
        std::u16string value;
        std::string logged;
    };
    const Case cases[] = {
        {u"plain DOMAIN\\user", "plain DOMAIN\\user"},
        {u"a\nb\rc\td", "a\\nb\\rc\\td"},
        {u"\x1b[2K\x1b]0;title\x07", "\\x1b[2K\\x1b]0;title\\x07"},
        {std::u16string(u"nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {u"nel\u0085csi\u009b", "nel\\x85csi\\x9b"},
        {u"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
    };
    ScopedLogCapture capture;
    for (const Case& c : cases) {
        capture->Clear();
        CEscapeSample::Notice(c.value);
        ASSERT_EQ(capture->Messages().size(), 1u);
        EXPECT_EQ(capture->Messages()[0], "notified for user=" + c.logged);
    }
    // A narrow argument, a character and a width too.
    capture->Clear();
    LogGlobal(qxlog::Info(), u"[{0:%S}] [{1:%c}] [{2:%6s}]", "x\ny", u'\r', u"\n");
    EXPECT_EQ(capture->Messages().at(0), "[x\\ny] [\\r] [     \\n]");
}

// Every way a line reaches log4cxx passes the escaping: a class's logger, the
// global one, one by name, a trace scope's values, an exception's text, a text
// made elsewhere, the remoting layer's lines and the event log before set-up.
// Rendered by the file's layout, a name that forges a line stays one line.
TEST(LogEscaping, EveryWayALineReachesTheLogIsEscaped)
{
    const std::u16string forged = u"evil\n2026-01-01 00:00:00,000 [1] INFO  KestrovaQX - Completed startup\r\x1b[1A";
    const std::string escaped = "evil\\n2026-01-01 00:00:00,000 [1] INFO  KestrovaQX - Completed startup\\r\\x1b[1A";
    ScopedLogCapture capture;
    RenderedLines rendered;
    InstallRemotingLogSink();
    CEscapeSample::Notice(forged);
    LogGlobal(qxlog::Warn(), u"global {0:%s}", forged);
    LogToLogger(u"Area", qxlog::Warn(), u"named {0:%s}", forged);
    {
        CTraceScope scope(u"C::M", u"user", forged);
    }
    const std::runtime_error thrown(plat::Utf16ToUtf8(forged));
    LogCaughtException(QX_HERE, &thrown);
    qxlog::LogText(QXGetGlobalLogger(), qxlog::Warn(), u"text " + forged);
    plat::remote::RemotingLog(plat::remote::RemotingLogLevel::Warning, "remoting " + plat::Utf16ToUtf8(forged));
    RemoveRemotingLogSink();

    const std::string text = rendered.Text();
    EXPECT_EQ(LineCount(text), 8u) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    for (const char* part : {"user=", "global ", "named ", "(user=", "text ", "remoting "})
        EXPECT_NE(text.find(part + escaped), std::string::npos) << part << "\n" << text;
    EXPECT_NE(text.find(escaped), std::string::npos) << "the exception's line\n" << text;

    // Before set-up the event logger (syslog) gets the same.
    qxlog::SetLoggingInitialized(false);
    auto events = std::make_shared<CaptureAppender>();
    qxlog::SetEventLogAppender(events);
    LogGlobal(qxlog::Error(), u"early {0:%s}", forged);
    qxlog::SetEventLogAppender(nullptr);
    qxlog::SetLoggingInitialized(true);
    ASSERT_EQ(events->Messages().size(), 1u);
    EXPECT_EQ(events->Messages()[0], "early " + escaped);
}

// Programs without a log file put the remoting layer's warnings on a stream:
// escaped too.
TEST(LogEscaping, TheRemotingStreamSinkEscapes)
{
    std::ostringstream stream;
    InstallRemotingStreamSink("kqxctl", stream);
    plat::remote::RemotingLog(plat::remote::RemotingLogLevel::Warning, "Refused the server of x\nkqxctl: forged");
    RemoveRemotingLogSink();
    EXPECT_EQ(stream.str(), "kqxctl: Refused the server of x\\nkqxctl: forged\n");
}

namespace {

// A call of another process on this thread, as the remoting layer sets it
// while a worker serves one.
class ServedCall {
public:
    explicit ServedCall(uid_t uid)
    {
        m_context.uid = uid;
        m_context.pid = 4242;
        m_context.serverUid = 0;
        plat::remote::SetCurrentCallContext(&m_context);
    }
    ~ServedCall() { plat::remote::SetCurrentCallContext(nullptr); }

private:
    plat::RemoteCallContext m_context;
};

} // namespace

// While a thread serves a user's call, its lines are charged to that user in
// the installed limiter: five a minute of each format on each logger, then one
// line with the count once the minute is over. Root's calls, lines of no call
// and the remoting layer's own lines (bounded where they are made) are not.
TEST(PeerLines, LinesLoggedForAUsersCallAreChargedToItsUid)
{
    plat::ManualClock clock;
    auto limiter = std::make_shared<plat::PeerLineLimiter>(clock);
    plat::SetPeerLineLimiter(limiter);
    InstallRemotingLogSink();
    ScopedLogCapture capture;
    const auto refuse = [](int pid) {
        LogToLogger(u"KestrovaQX.Service", qxlog::Warn(), u"OnUserActivity refused to the process {0:%d} of uid 65534",
                    pid);
    };
    {
        ServedCall call(65534);
        for (int i = 0; i < 4; ++i) refuse(i);
        EXPECT_EQ(capture->Messages().size(), 4u);
        refuse(4);
        EXPECT_EQ(capture->Messages().size(), 5u) << "the fifth is written";
        refuse(5);
        EXPECT_EQ(capture->Messages().size(), 5u) << "the sixth is not";
        for (int i = 6; i < 10000; ++i) refuse(i);
        // Another format, the remoting layer's lines: not hidden by the flood.
        LogToLogger(u"KestrovaQX.Service", qxlog::Info(), u"Session notified us of {0:%s}", u"x");
        for (int i = 0; i < 8; ++i)
            plat::remote::RemotingLog(plat::remote::RemotingLogLevel::Warning, "Refused a call of the client");
    }
    EXPECT_EQ(capture->Messages().size(), 5u + 1u + 8u);
    {
        ServedCall root(0);
        for (int i = 0; i < 8; ++i) refuse(i);
    }
    for (int i = 0; i < 8; ++i) refuse(i);
    EXPECT_EQ(capture->Messages().size(), 5u + 1u + 8u + 16u);

    // The attack has stopped: the count is said when the minute ends, on the
    // logger the lines went to.
    clock.AdvanceSeconds(60);
    ASSERT_TRUE(capture->AwaitContains("Left out 9995 more lines about uid 65534 in the last minute"));
    const auto lines = capture->Lines();
    EXPECT_EQ(lines.back().logger, "KestrovaQX.Service");
    EXPECT_EQ(lines.back().level, "WARN");
    EXPECT_EQ(lines.back().message, "Left out 9995 more lines about uid 65534 in the last minute "
                                    "(\"OnUserActivity refused to the process {0:%d} of uid 65534\")");
    {
        ServedCall call(65534);
        refuse(1);
    }
    EXPECT_EQ(capture->Messages().back(), "OnUserActivity refused to the process 1 of uid 65534") << "a new minute";
    RemoveRemotingLogSink();
    plat::SetPeerLineLimiter(nullptr);
}

// Whose share a line counts against: the service's own work (CServiceWork) is
// charged to nobody, whichever call the thread serves; a line may name its
// share, which holds inside any scope; a share per session gives each of a
// uid's sessions its own few lines a minute; a scope gives back the share
// before it when it ends.
TEST(PeerLines, TheServicesOwnWorkIsChargedToNobodyAndASessionShareIsPerSession)
{
    plat::ManualClock clock;
    auto limiter = std::make_shared<plat::PeerLineLimiter>(clock);
    plat::SetPeerLineLimiter(limiter);
    InstallRemotingLogSink();
    ScopedLogCapture capture;
    const auto logger = GetNamedLogger(u"KestrovaQX.SessionMap");
    const auto count = [&](const std::string& fragment) {
        std::size_t n = 0;
        for (const std::string& m : capture->Messages()) n += m.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    };
    {
        ServedCall call(65534);
        {
            qxlog::CServiceWork work;
            for (int i = 0; i < 12; ++i) qxlog::Log(logger, qxlog::Info(), u"Discovered new session.  {0:%d}", i);
            // Named at the line: the caller's, even inside the service's work.
            for (int i = 0; i < 8; ++i)
                qxlog::LogShared(logger, qxlog::LineShare::Caller(), qxlog::Info(), u"Offered by the caller {0:%d}", i);
            for (std::int64_t session : {3, 4}) {
                for (int i = 0; i < 8; ++i)
                    qxlog::LogShared(logger, qxlog::LineShare::CallerInSession(session), qxlog::Info(),
                                     u"Registered {0:%d}", i);
            }
            {
                const qxlog::CLineShareScope share(qxlog::LineShare::CallerInSession(5));
                for (int i = 0; i < 7; ++i) qxlog::Log(logger, qxlog::Info(), u"Registered {0:%d}", i);
            }
            for (int i = 0; i < 12; ++i) qxlog::Log(logger, qxlog::Info(), u"Discovered new session.  {0:%d}", i);
        }
        // The work is over: the caller's share again.
        for (int i = 0; i < 7; ++i) qxlog::Log(logger, qxlog::Info(), u"Found after the work {0:%d}", i);
    }
    EXPECT_EQ(24u, count("Discovered new session."));
    EXPECT_EQ(5u, count("Offered by the caller"));
    EXPECT_EQ(15u, count("Registered "));
    EXPECT_EQ(5u, count("Found after the work"));

    limiter->Flush();
    EXPECT_EQ(1u, count("Left out 3 more lines about uid 65534 in the last minute (\"Offered by the caller"));
    EXPECT_EQ(1u, count("Left out 3 more lines about uid 65534 in session 3 in the last minute (\"Registered"));
    EXPECT_EQ(1u, count("Left out 3 more lines about uid 65534 in session 4 in the last minute (\"Registered"));
    EXPECT_EQ(1u, count("Left out 2 more lines about uid 65534 in session 5 in the last minute (\"Registered"));
    EXPECT_EQ(1u, count("Left out 2 more lines about uid 65534 in the last minute (\"Found after the work"));
    EXPECT_EQ(0u, count("Discovered new session.  {0:%d}"));
    RemoveRemotingLogSink();
    plat::SetPeerLineLimiter(nullptr);
}
