#pragma once
// "KestrovaPatternLayout": log4cxx's pattern layout, except that the nested
// context (%x or %ndc) of a line logged outside every trace scope is empty
// instead of log4cxx's "null". A properties file names it as an appender's
// layout ("log4j.appender.X.layout=KestrovaPatternLayout") and sets its
// ConversionPattern as for the pattern layout.
#include <log4cxx/layout.h>

#include <string>

namespace qxlog {

// The layout with that conversion pattern, ready to use.
log4cxx::LayoutPtr MakePatternLayout(const std::string& pattern);

} // namespace qxlog
