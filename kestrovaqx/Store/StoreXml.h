#pragma once
// The few pieces of XML text that states and commit points write.
#include <cstdint>
#include <string>
#include <string_view>

namespace storexml {

inline constexpr char16_t kLineEnd[] = u"\n";

std::u16string Int64Text(std::int64_t value);
// ISO 8601: "Z" for offset 0, else the local time and "+hh:mm" or "-hh:mm".
std::u16string DateTimeText(std::int64_t seconds, std::int32_t offsetMinutes);
std::u16string Escape(std::u16string_view text);

} // namespace storexml
