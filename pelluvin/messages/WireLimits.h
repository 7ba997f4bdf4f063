#pragma once
// Limits and failure texts every message reader shares.
#include <cstdint>

#include "common/SourceLocation.h"

// Largest counts a reader accepts for a wide string (UTF-16 units) and a narrow
// string (bytes).
inline constexpr std::int32_t kMaxWireStringUnits = 2097144;
inline constexpr std::int32_t kMaxWireNarrowBytes = 8192;

inline constexpr const char16_t* kMsgSmallerThanExpected = u"The message is smaller than expected.";
inline constexpr const char16_t* kMsgLargerThanExpected = u"The message packet was larger than expected";
inline constexpr const char16_t* kMsgStringSizeOutOfRange = u"String size out of range in protocol";

// A raise site named after the reading step or the message operation it belongs
// to ("ReadString", "CClientInfoMsg::Deserialize"), which is what the log shows.
#define MSG_AT(function) (CSourceLocation{__FILE__, function, static_cast<std::uint32_t>(__LINE__)})
