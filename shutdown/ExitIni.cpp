#include "shutdown/ExitIni.h"

#include "platform/base/Text.h"

namespace {

std::u16string_view Trim(std::u16string_view text)
{
    constexpr std::u16string_view kBlanks = u" \t\r\f\v";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::u16string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::u16string_view Unquote(std::u16string_view value)
{
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

CExitIni CExitIni::Parse(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const std::u16string wide = plat::Utf8ToUtf16(text);
    CExitIni ini;
    Section* current = nullptr;
    std::u16string_view rest = wide;
    while (!rest.empty()) {
        const auto end = rest.find(u'\n');
        const std::u16string_view line = Trim(rest.substr(0, end));
        rest = end == std::u16string_view::npos ? std::u16string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == u';') continue;
        if (line.front() == u'[') {
            current = nullptr;
            const auto close = line.find(u']');
            if (close == std::u16string_view::npos) continue;
            auto [it, added] = ini.m_sections.try_emplace(plat::ToUpperCopy(Trim(line.substr(1, close - 1))));
            if (added) current = &it->second; // a later copy is never read
            continue;
        }
        const auto equals = line.find(u'=');
        if (current == nullptr || equals == std::u16string_view::npos) continue;
        const std::u16string_view key = Trim(line.substr(0, equals));
        if (key.empty()) continue;
        if (!current->upperKeys.insert(plat::ToUpperCopy(key)).second) continue;
        current->entries.push_back({std::u16string(key), std::u16string(Unquote(Trim(line.substr(equals + 1))))});
    }
    return ini;
}

const CExitIni::Section* CExitIni::FindSection(std::u16string_view name) const
{
    const auto it = m_sections.find(plat::ToUpperCopy(name));
    return it == m_sections.end() ? nullptr : &it->second;
}

std::optional<std::u16string> CExitIni::GetString(std::u16string_view section, std::u16string_view key) const
{
    if (const Section* s = FindSection(section)) {
        for (const Entry& e : s->entries) {
            if (plat::EqualsNoCase(e.key, key)) return e.value;
        }
    }
    return std::nullopt;
}

std::vector<std::u16string> CExitIni::Keys(std::u16string_view section) const
{
    std::vector<std::u16string> keys;
    if (const Section* s = FindSection(section)) {
        for (const Entry& e : s->entries) keys.push_back(e.key);
    }
    return keys;
}
