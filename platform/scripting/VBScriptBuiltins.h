#pragma once
// The VBScript built-in functions (CVBLanguage::CallBuiltin and the clock's
// Now, Date and Time), and the dates they and the evaluator share.
#include <ctime>

namespace plat::vbscript {

// The dates VBScript knows: 1 January 100 to 31 December 9999.
inline bool IsDateInRange(double date) { return date >= -657434.0 && date < 2958466.0; }
// A date's calendar parts, UTC; raises "Invalid procedure call" outside the range.
std::tm DateParts(double date);

} // namespace plat::vbscript
