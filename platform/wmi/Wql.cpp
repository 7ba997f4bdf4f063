#include "platform/wmi/Wql.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace plat::wmi {

namespace {

bool IsBlank(char16_t c) noexcept { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsNameStart(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool IsNameChar(char16_t c) noexcept { return IsNameStart(c) || (c >= u'0' && c <= u'9'); }

struct Cursor {
    std::u16string_view text;
    std::size_t pos = 0;

    void SkipBlanks()
    {
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
    }
    bool AtEnd() const { return pos == text.size(); }
    std::u16string_view Name()
    {
        std::size_t start = pos;
        if (pos < text.size() && IsNameStart(text[pos])) {
            ++pos;
            while (pos < text.size() && IsNameChar(text[pos])) ++pos;
        }
        return text.substr(start, pos - start);
    }
    bool Take(char16_t c)
    {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // A keyword must be followed by a blank (or, for the last one, the end).
    bool Keyword(std::u16string_view word)
    {
        std::size_t save = pos;
        std::u16string_view name = Name();
        if (EqualsNoCase(name, word) && (AtEnd() || IsBlank(text[pos]))) return true;
        pos = save;
        return false;
    }
};

} // namespace

HRESULT ParseWql(std::u16string_view text, WqlQuery& out)
{
    Cursor c{text};
    WqlQuery q;
    c.SkipBlanks();
    if (!c.Keyword(u"SELECT")) return WBEM_E_INVALID_QUERY;
    c.SkipBlanks();
    if (!c.Take(u'*')) {
        for (;;) {
            std::u16string_view name = c.Name();
            if (name.empty() || EqualsNoCase(name, u"FROM")) return WBEM_E_INVALID_QUERY;
            q.properties.emplace_back(name);
            c.SkipBlanks();
            if (!c.Take(u',')) break;
            c.SkipBlanks();
        }
    }
    c.SkipBlanks();
    if (!c.Keyword(u"FROM")) return WBEM_E_INVALID_QUERY;
    c.SkipBlanks();
    std::u16string_view className = c.Name();
    if (className.empty()) return WBEM_E_INVALID_QUERY;
    c.SkipBlanks();
    if (!c.AtEnd()) return WBEM_E_INVALID_QUERY;
    q.className = std::u16string(className);
    out = std::move(q);
    return S_OK;
}

} // namespace plat::wmi
