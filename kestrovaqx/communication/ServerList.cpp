#include "kestrovaqx/communication/ServerList.h"

namespace {

// _wtol's reading, without its wrap-around: a value past the 32-bit range is
// merely out of the port range.
std::int64_t ReadDecimal(std::u16string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > 0xFFFFFFFFll) break;
    }
    return negative ? -value : value;
}

} // namespace

std::vector<ServerEntry> ParseServerList(std::span<const BYTE> bytes)
{
    std::vector<ServerEntry> entries;
    std::u16string current;
    auto finish = [&] {
        const std::size_t colon = current.rfind(u':');
        if (colon != std::u16string::npos) {
            const std::int64_t port = ReadDecimal(std::u16string_view(current).substr(colon + 1));
            if (IsUsableServerPort(port)) entries.push_back({current.substr(0, colon), static_cast<std::int32_t>(port)});
        }
        current.clear();
    };
    // An odd last byte is half a unit: it holds nothing.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c != u'\0') {
            current.push_back(c);
            continue;
        }
        if (current.empty()) return entries;
        finish();
    }
    if (!current.empty()) finish();
    return entries;
}

bool CServerRotation::Update(std::vector<ServerEntry> list)
{
    if (list == m_entries) return false;
    m_entries = std::move(list);
    m_position = 0;
    m_tries = 0;
    return true;
}

ServerEntry CServerRotation::Next()
{
    if (m_position >= m_entries.size()) {
        m_position = 0;
        m_tries = 0;
    }
    if (m_entries.empty()) return {};
    ServerEntry entry = m_entries[m_position];
    if (++m_tries > 2) {
        m_tries = 0;
        ++m_position;
    }
    return entry;
}
