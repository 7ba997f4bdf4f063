#pragma once
// The text form of a string table, shared by the build-time generator (which
// compiles a program's table in) and the run-time loader of satellite files.
//
// UTF-8, one string per line: a decimal id (0 to 65535), one TAB, the text. In the
// text "\n", "\r", "\t" and "\\" stand for a line break, a carriage return, a tab
// and a backslash; any other backslash sequence is an error. Blank lines and lines
// that start with '#' are ignored; a UTF-8 byte-order mark and CR LF line ends are
// accepted. An id may appear once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct StringTableEntry {
    std::uint32_t id = 0;
    std::u16string text;
};

inline constexpr std::uint32_t kMaxStringId = 65535;

// Fills entries (in file order) and returns true; on the first malformed line
// returns false with error set to "line N: reason" and entries unspecified.
bool ParseStringTable(std::string_view utf8, std::vector<StringTableEntry>& entries, std::string& error);

} // namespace plat
