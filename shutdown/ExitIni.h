#pragma once
// "QXExit.ini", read as a Windows profile file is: "[Section]" lines, then
// "key=value" lines; section and key names compared without regard to case and
// kept in their case; blanks around names and values dropped, and one pair of
// matching quotes around a value. The first section of a name and the first key
// of a name within it count, as GetPrivateProfileString finds them. Every key
// and every value is kept whole, however long or many. A line that is none of
// these (no '=', an empty key, a header without ']', a comment starting with
// ';') is skipped; keys under a broken header belong to no section.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CExitIni {
public:
    // The file's bytes, UTF-8 (a byte-order mark is skipped; invalid sequences
    // become U+FFFD and match nothing).
    static CExitIni Parse(std::string_view text);

    // The value, or nullopt when the section or the key is not there.
    std::optional<std::u16string> GetString(std::u16string_view section, std::u16string_view key) const;
    // The section's keys in the file's order.
    std::vector<std::u16string> Keys(std::u16string_view section) const;

private:
    struct Entry {
        std::u16string key;
        std::u16string value;
    };
    struct Section {
        std::vector<Entry> entries;
        std::unordered_set<std::u16string> upperKeys; // to find a repeated key at once
    };
    const Section* FindSection(std::u16string_view name) const;

    // By upper-cased name.
    std::unordered_map<std::u16string, Section> m_sections;
};
