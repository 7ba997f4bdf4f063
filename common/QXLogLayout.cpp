#include "common/QXLogLayout.h"

#include <log4cxx/helpers/pool.h>
#include <log4cxx/pattern/loggingeventpatternconverter.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggingevent.h>

namespace qxlog_detail {

namespace helpers = log4cxx::helpers; // the log4cxx object macros name it so

// The trace scopes' context as it is: nothing at all when it is empty.
class NestedContextConverter final : public log4cxx::pattern::LoggingEventPatternConverter {
public:
    NestedContextConverter() : LoggingEventPatternConverter("NDC", "ndc") {}

    static log4cxx::pattern::PatternConverterPtr newInstance(const std::vector<log4cxx::LogString>&)
    {
        static const auto instance = std::make_shared<NestedContextConverter>();
        return instance;
    }

    using LoggingEventPatternConverter::format;
    void format(const log4cxx::spi::LoggingEventPtr& event, log4cxx::LogString& toAppendTo,
                log4cxx::helpers::Pool&) const override
    {
        event->getNDC(toAppendTo);
    }
};

class KestrovaPatternLayout : public log4cxx::PatternLayout {
public:
    DECLARE_LOG4CXX_OBJECT(KestrovaPatternLayout)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(KestrovaPatternLayout)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::PatternLayout)
    END_LOG4CXX_CAST_MAP()

    KestrovaPatternLayout() = default;

protected:
    log4cxx::pattern::PatternMap getFormatSpecifiers() override
    {
        auto rules = PatternLayout::getFormatSpecifiers();
        rules["x"] = rules["ndc"] = &NestedContextConverter::newInstance;
        return rules;
    }
};

// Registered when this file is linked in, which the logging manager's use of
// MakePatternLayout guarantees wherever a properties file is read.
IMPLEMENT_LOG4CXX_OBJECT(KestrovaPatternLayout)

} // namespace qxlog_detail

namespace qxlog {

log4cxx::LayoutPtr MakePatternLayout(const std::string& pattern)
{
    auto layout = std::make_shared<qxlog_detail::KestrovaPatternLayout>();
    // Set after construction: the conversion rules of the base class's
    // constructor would not be ours.
    layout->setConversionPattern(pattern);
    log4cxx::helpers::Pool pool;
    layout->activateOptions(pool);
    return layout;
}

} // namespace qxlog
