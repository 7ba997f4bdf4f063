#include "platform/window/WindowAttributes.h"

#include <charconv>
#include <cstdio>

#include "platform/base/Text.h"

namespace plat::window::detail {

namespace {

template <class T>
bool ParseNumber(std::string_view text, int base, T* value)
{
    if (text.empty()) return false;
    if (base == 16) {
        if (text.size() < 3 || text.substr(0, 2) != "0x") return false;
        text.remove_prefix(2);
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseFlag(std::string_view text, bool* value)
{
    if (text != "0" && text != "1") return false;
    *value = text == "1";
    return true;
}

bool ParseHandle(std::string_view text, std::uintptr_t* value)
{
    std::uint32_t h = 0;
    if (!ParseNumber(text, 16, &h)) return false;
    *value = h;
    return true;
}

// Splits a line into exactly `n` tab-separated fields.
bool Split(std::string_view line, std::size_t n, std::vector<std::string_view>* fields)
{
    fields->clear();
    while (fields->size() + 1 < n) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        fields->push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    if (line.find('\t') != std::string_view::npos) return false;
    fields->push_back(line);
    return true;
}

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

void WriteMenu(const std::vector<MenuItem>& items, int depth, std::string* out)
{
    for (const MenuItem& item : items) {
        std::string flags;
        if (item.separator) flags += 's';
        if (item.checked) flags += 'c';
        if (flags.empty()) flags = "-";
        *out += "\tmi\t" + std::to_string(depth) + '\t' + std::to_string(item.id) + '\t' + flags + '\t' +
                (item.submenu != 0 ? Hex(item.submenu) : std::string("0")) + '\t' + EscapeText(item.text) + '\n';
        WriteMenu(item.items, depth + 1, out);
    }
}

} // namespace

std::string EscapeText(std::u16string_view text)
{
    std::string out;
    for (char c : Utf16ToUtf8(text)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool UnescapeText(std::string_view text, std::u16string* out)
{
    std::string raw;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            raw += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': raw += '\\'; break;
        case 't': raw += '\t'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        default: return false;
        }
    }
    *out = Utf8ToUtf16(raw);
    return true;
}

void WriteAttributes(const WindowRecord& w, std::string* out)
{
    if (w.parent != 0) *out += "\tparent\t" + Hex(w.parent) + '\n';
    if (w.threadId != 0) *out += "\tthread\t" + std::to_string(w.threadId) + '\n';
    if (!w.baseClass.empty()) *out += "\tbase\t" + EscapeText(w.baseClass) + '\n';
    if (w.style != 0) *out += "\tstyle\t" + Hex(w.style) + '\n';
    if (w.rect != RECT{})
        *out += "\trect\t" + std::to_string(w.rect.left) + '\t' + std::to_string(w.rect.top) + '\t' +
                std::to_string(w.rect.right) + '\t' + std::to_string(w.rect.bottom) + '\n';
    if (w.controlId != 0) *out += "\tid\t" + std::to_string(w.controlId) + '\n';
    if (w.checkState != 0) *out += "\tcheck\t" + std::to_string(w.checkState) + '\n';
    for (const ListItem& item : w.items)
        *out += std::string("\titem\t") + (item.selected ? "1" : "0") + '\t' + (item.focused ? "1" : "0") + '\t' +
                EscapeText(item.text) + '\n';
    if (w.accRole != 0 || w.accState != 0 || !w.accName.empty() || !w.accValue.empty())
        *out += "\tacc\t" + std::to_string(w.accRole) + '\t' + Hex(w.accState) + '\t' + EscapeText(w.accName) + '\t' +
                EscapeText(w.accValue) + '\n';
    if (w.menu != 0) *out += "\tmenu\t" + Hex(w.menu) + '\n';
    WriteMenu(w.menuItems, 0, out);
    if (w.served) *out += "\tserved\t" + std::to_string(w.processStart) + '\n';
}

bool AttributeReader::Read(std::string_view line)
{
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, tab);
    const std::string_view rest = line.substr(tab + 1);
    std::vector<std::string_view> f;
    WindowRecord& w = *m_window;
    if (key == "parent") return ParseHandle(rest, &w.parent) && w.parent != 0;
    if (key == "thread") return ParseNumber(rest, 10, &w.threadId);
    if (key == "base") return UnescapeText(rest, &w.baseClass) && w.baseClass.size() <= kMaxClassName;
    if (key == "style") return ParseNumber(rest, 16, &w.style);
    if (key == "rect")
        return Split(rest, 4, &f) && ParseNumber(f[0], 10, &w.rect.left) && ParseNumber(f[1], 10, &w.rect.top) &&
               ParseNumber(f[2], 10, &w.rect.right) && ParseNumber(f[3], 10, &w.rect.bottom);
    if (key == "id") return ParseNumber(rest, 10, &w.controlId);
    if (key == "check") return ParseNumber(rest, 10, &w.checkState) && w.checkState <= 2;
    if (key == "item") {
        ListItem item;
        if (w.items.size() >= kMaxItems || !Split(rest, 3, &f) || !ParseFlag(f[0], &item.selected) ||
            !ParseFlag(f[1], &item.focused) || !UnescapeText(f[2], &item.text))
            return false;
        w.items.push_back(std::move(item));
        return true;
    }
    if (key == "acc")
        return Split(rest, 4, &f) && ParseNumber(f[0], 10, &w.accRole) && ParseNumber(f[1], 16, &w.accState) &&
               UnescapeText(f[2], &w.accName) && UnescapeText(f[3], &w.accValue);
    if (key == "menu") return ParseHandle(rest, &w.menu) && w.menu != 0;
    if (key == "mi") {
        std::size_t depth = 0;
        MenuItem item;
        if (w.menu == 0 || !Split(rest, 5, &f) || !ParseNumber(f[0], 10, &depth) || depth >= m_menus.size() || depth >= kMaxMenuDepth ||
            !ParseNumber(f[1], 10, &item.id) || !UnescapeText(f[4], &item.text) || m_menus[depth]->size() >= kMaxItems)
            return false;
        if (f[2] != "-") {
            for (char c : f[2]) {
                if (c == 's') item.separator = true;
                else if (c == 'c') item.checked = true;
                else return false;
            }
        }
        if (f[3] != "0" && (!ParseHandle(f[3], &item.submenu) || item.submenu == 0)) return false;
        m_menus.resize(depth + 1);
        m_menus[depth]->push_back(std::move(item));
        if (m_menus[depth]->back().submenu != 0) m_menus.push_back(&m_menus[depth]->back().items);
        return true;
    }
    if (key == "served") {
        w.served = true;
        return ParseNumber(rest, 10, &w.processStart);
    }
    return false;
}

Kind KindOf(const WindowRecord& w)
{
    const std::u16string& real = w.baseClass.empty() ? w.className : w.baseClass;
    if (real == u"Button") return Kind::Button;
    if (real == u"Edit") return Kind::Edit;
    if (real == u"Static") return Kind::Static;
    if (real == u"ComboBox") return Kind::Combo;
    if (real == u"ListBox") return Kind::List;
    if (real == u"SysListView32") return Kind::ListView;
    if (real == u"#32770") return Kind::Dialog;
    return Kind::Other;
}

} // namespace plat::window::detail
