#include "platform/nls/StringTableText.h"

#include <unordered_set>

#include "platform/base/Text.h"

namespace plat {

namespace {

bool Unescape(std::string_view raw, std::string& out, std::string& reason)
{
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        if (i + 1 == raw.size()) {
            reason = "backslash at the end of the text";
            return false;
        }
        switch (raw[++i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        default:
            reason = std::string("unknown escape \\") + raw[i];
            return false;
        }
    }
    return true;
}

bool IsBlank(std::string_view line)
{
    for (char c : line)
        if (c != ' ' && c != '\t') return false;
    return true;
}

} // namespace

bool ParseStringTable(std::string_view utf8, std::vector<StringTableEntry>& entries, std::string& error)
{
    entries.clear();
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    std::unordered_set<std::uint32_t> seen;
    std::size_t lineNumber = 0;
    std::string text;
    std::string reason;
    while (!utf8.empty()) {
        ++lineNumber;
        auto end = utf8.find('\n');
        std::string_view line = utf8.substr(0, end);
        utf8.remove_prefix(end == std::string_view::npos ? utf8.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsBlank(line) || line.front() == '#') continue;

        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) return fail("no TAB between id and text");
        std::string_view idText = line.substr(0, tab);
        if (idText.empty() || idText.size() > 5) return fail("the id is not a number from 0 to 65535");
        std::uint32_t id = 0;
        for (char c : idText) {
            if (c < '0' || c > '9') return fail("the id is not a number from 0 to 65535");
            id = id * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (id > kMaxStringId) return fail("the id is not a number from 0 to 65535");
        if (!seen.insert(id).second) return fail("id " + std::to_string(id) + " appears twice");
        if (!Unescape(line.substr(tab + 1), text, reason)) return fail(reason);
        entries.push_back(StringTableEntry{id, Utf8ToUtf16(text)});
    }
    return true;
}

} // namespace plat
