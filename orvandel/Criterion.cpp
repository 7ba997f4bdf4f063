#include "orvandel/Criterion.h"

#include "platform/base/Text.h"

namespace orvandel {

namespace {

bool IsAsciiAlnum(char16_t c) noexcept
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// The abbreviations, each a group of its own.
const char16_t* Abbreviation(char16_t c) noexcept
{
    switch (c) {
    case u'a': return u"(?:[a-zA-Z0-9])";
    case u'b': return u"(?:[ \\t])";
    case u'c': return u"(?:[a-zA-Z])";
    case u'd': return u"(?:[0-9])";
    case u'h': return u"(?:[0-9a-fA-F])";
    case u'n': return u"(?:\\r|(?:\\r?\\n))";
    case u'q': return u"(?:\"[^\"]*\"|'[^']*')";
    case u'w': return u"(?:[a-zA-Z]+)";
    case u'z': return u"(?:[0-9]+)";
    default: return nullptr;
    }
}

// One character as a literal of ECMAScript.
void AppendLiteral(char16_t c, std::u16string& out)
{
    if (IsAsciiAlnum(c) || c >= 0x80 || std::u16string_view(u" _-,;:'\"<>=&%#@`~/").find(c) != std::u16string_view::npos)
        out.push_back(c);
    else {
        out.push_back(u'\\');
        out.push_back(c);
    }
}

class Translator {
public:
    explicit Translator(std::u16string_view p) : m_p(p) {}

    bool Run(std::u16string& out)
    {
        while (m_i < m_p.size()) {
            if (!Element(out, true)) return false;
        }
        return m_groups.empty();
    }

private:
    // One element (with what follows it that binds to it: closing brackets end
    // groups; quantifiers and alternation pass through). `top`: whether a closing
    // bracket may end a group here.
    bool Element(std::u16string& out, bool)
    {
        const char16_t c = m_p[m_i++];
        switch (c) {
        case u'\\': return Escape(out);
        case u'[': return Class(out);
        case u'(':
            if (m_groups.size() >= kMaxPatternDepth) return false;
            m_groups.push_back(u')');
            out += u"(?:";
            return true;
        case u'{':
            if (m_groups.size() >= kMaxPatternDepth) return false;
            m_groups.push_back(u'}');
            out.push_back(u'(');
            return true;
        case u')':
        case u'}':
            if (m_groups.empty() || m_groups.back() != c) return false;
            m_groups.pop_back();
            out.push_back(u')');
            return true;
        case u'!': {
            // Negation of the element that follows.
            if (m_i >= m_p.size()) return false;
            if (m_negations >= kMaxPatternDepth) return false;
            ++m_negations;
            out += u"(?!";
            const std::size_t depth = m_groups.size();
            if (!Element(out, false)) return false;
            // A group opened by the negated element is closed before the negation ends.
            while (m_groups.size() > depth) {
                if (m_i >= m_p.size()) return false;
                if (!Element(out, false)) return false;
            }
            out.push_back(u')');
            --m_negations;
            return true;
        }
        case u'*':
        case u'+':
        case u'?':
            // A quantifier needs something to repeat.
            if (out.empty() || out.back() == u'(' || out.back() == u'|' || EndsWith(out, u"(?:") ||
                EndsWith(out, u"(?!") || (out.size() == 1 && out[0] == u'^'))
                return false;
            out.push_back(c);
            if (m_i < m_p.size() && m_p[m_i] == u'?') {
                out.push_back(u'?');
                ++m_i;
            }
            return true;
        case u'.':
        case u'|':
        case u'^':
        case u'$': out.push_back(c); return true;
        default: AppendLiteral(c, out); return true;
        }
    }

    static bool EndsWith(const std::u16string& s, std::u16string_view tail)
    {
        return s.size() >= tail.size() && std::u16string_view(s).substr(s.size() - tail.size()) == tail;
    }

    bool Escape(std::u16string& out)
    {
        if (m_i >= m_p.size()) return false;
        const char16_t c = m_p[m_i++];
        if (c >= u'0' && c <= u'9') {
            // Match groups count from 0 in the original, from 1 in ECMAScript.
            out.push_back(u'\\');
            out += c == u'9' ? std::u16string(u"10") : std::u16string(1, static_cast<char16_t>(c + 1));
            return true;
        }
        if (const char16_t* a = Abbreviation(c)) {
            out += a;
            return true;
        }
        AppendLiteral(c, out);
        return true;
    }

    bool Class(std::u16string& out)
    {
        out.push_back(u'[');
        if (m_i < m_p.size() && m_p[m_i] == u'^') {
            out.push_back(u'^');
            ++m_i;
        }
        bool first = true;
        while (m_i < m_p.size()) {
            char16_t c = m_p[m_i++];
            if (c == u']' && !first) {
                out.push_back(u']');
                return true;
            }
            first = false;
            if (c == u'\\') {
                if (m_i >= m_p.size()) return false;
                c = m_p[m_i++];
            }
            if (c == u'-' && out.back() != u'[' && out.back() != u'^' && m_i < m_p.size() && m_p[m_i] != u']') {
                out.push_back(u'-');
                continue;
            }
            if (IsAsciiAlnum(c) || c >= 0x80) {
                out.push_back(c);
            } else {
                out.push_back(u'\\');
                out.push_back(c);
            }
        }
        return false;
    }

    std::u16string_view m_p;
    std::size_t m_i = 0;
    std::u16string m_groups;
    std::size_t m_negations = 0;
};

// UTF-16 to wchar_t (UTF-32 here), a lone surrogate kept as it is.
std::wstring Wide(std::u16string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

// The first units of a text that the matcher takes, never half a surrogate pair.
std::u16string_view MatchedPart(std::u16string_view text)
{
    if (text.size() <= kMaxMatchLength) return text;
    std::size_t n = kMaxMatchLength;
    if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return text.substr(0, n);
}

} // namespace

std::optional<std::u16string> TranslatePattern(std::u16string_view pattern)
{
    if (pattern.size() > kMaxMatchLength) return std::nullopt;
    std::u16string out;
    Translator t(pattern);
    if (!t.Run(out)) return std::nullopt;
    return out;
}

bool FlagAsksForPattern(const VARIANT& flag)
{
    if (flag.Type() == VT_EMPTY || flag.Type() == VT_NULL || flag.Type() == VT_ERROR) return false;
    VARIANT asBool;
    if (FAILED(plat::VariantChangeType(&asBool, &flag, 0, VT_BOOL))) return false;
    return asBool.BoolVal();
}

CCriterion::CCriterion(std::u16string_view text, const VARIANT& flag) : m_pattern(FlagAsksForPattern(flag)), m_text(text)
{
    CompilePattern();
}

void CCriterion::CompilePattern()
{
    if (!m_pattern) return;
    m_compiled.reset();
    m_valid = false;
    const auto translated = TranslatePattern(m_text);
    if (!translated) return;
    try {
        m_compiled = std::make_unique<std::wregex>(Wide(*translated), std::regex_constants::ECMAScript);
        m_valid = true;
    } catch (const std::regex_error&) {
    }
}

HRESULT CCriterion::Matches(std::u16string_view text) const
{
    if (!m_valid) return E_INVALIDARG;
    if (!m_pattern) return plat::ToUpperCopy(text) == plat::ToUpperCopy(m_text) ? S_OK : S_FALSE;
    const std::wstring wide = Wide(MatchedPart(text));
    try {
        return std::regex_search(wide, *m_compiled) ? S_OK : S_FALSE;
    } catch (const std::regex_error&) {
        // The matcher gave up (its complexity limit): no match.
        return S_FALSE;
    }
}

} // namespace orvandel
