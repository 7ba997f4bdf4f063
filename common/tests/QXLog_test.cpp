#include <gtest/gtest.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/ndc.h>
#include <log4cxx/spi/loggingevent.h>

#include <string>
#include <vector>

#include "common/QXLog.h"
#include "common/QXLogLayout.h"
#include "common/testsupport/CaptureAppender.h"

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
