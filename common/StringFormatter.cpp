#include "common/StringFormatter.h"

#include <cstdio>
#include <limits>

#include "platform/base/Text.h"

namespace {

const char16_t kFormattingError[] = u"***formatting error***";

[[noreturn]] void Fail(std::u16string message, std::int32_t code = kIntlBadFormat)
{
    throw CIntlHelperException(std::move(message), code);
}

enum class SizePrefix { None, Short, Long, I64 };

struct Conversion {
    std::u16string prefixText; // literal text before the conversion, %% already reduced
    bool present = false;      // false: the insert format is literal text only
    std::string flags;
    int width = -1;
    int precision = -1;
    SizePrefix size = SizePrefix::None;
    char16_t type = 0;
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads the literal text and the one conversion of an insert format. The
// conversion, when there is one, must end the insert format.
Conversion ParseSpecification(std::u16string_view spec)
{
    Conversion conv;
    std::size_t i = 0;
    const std::size_t n = spec.size();
    while (i < n) {
        if (spec[i] != u'%') {
            conv.prefixText.push_back(spec[i++]);
            continue;
        }
        if (i + 1 < n && spec[i + 1] == u'%') {
            conv.prefixText.push_back(u'%');
            i += 2;
            continue;
        }
        ++i;
        while (i < n && (spec[i] == u'-' || spec[i] == u'+' || spec[i] == u' ' || spec[i] == u'#' || spec[i] == u'0')) {
            if (conv.flags.find(static_cast<char>(spec[i])) == std::string::npos) conv.flags.push_back(static_cast<char>(spec[i]));
            ++i;
        }
        auto readNumber = [&](int& out) {
            if (i >= n || !IsDigit(spec[i])) return;
            long v = 0;
            while (i < n && IsDigit(spec[i])) {
                v = std::min<long>(v * 10 + (spec[i] - u'0'), static_cast<long>(kMaxInsertLength));
                ++i;
            }
            out = static_cast<int>(v);
        };
        readNumber(conv.width);
        if (i < n && spec[i] == u'.') {
            ++i;
            conv.precision = 0;
            readNumber(conv.precision);
        }
        if (i + 2 < n && spec[i] == u'I' && spec[i + 1] == u'6' && spec[i + 2] == u'4') {
            conv.size = SizePrefix::I64;
            i += 3;
        } else if (i < n && spec[i] == u'h') {
            conv.size = SizePrefix::Short;
            ++i;
        } else if (i < n && spec[i] == u'l') {
            conv.size = SizePrefix::Long;
            ++i;
        }
        if (i + 1 != n) Fail(u"Invalid insert format"); // '*', a second conversion, text after it, or nothing
        conv.type = spec[i];
        conv.present = true;
        ++i;
    }
    return conv;
}

std::u16string Pad(std::u16string text, const Conversion& conv)
{
    if (conv.width > 0 && text.size() < static_cast<std::size_t>(conv.width)) {
        std::u16string fill(static_cast<std::size_t>(conv.width) - text.size(), u' ');
        text = conv.flags.find('-') != std::string::npos ? text + fill : fill + text;
    }
    return text;
}

std::u16string PrintfNumber(const Conversion& conv, bool isDouble, long long iv, double dv)
{
    std::string fmt = "%" + conv.flags;
    if (conv.width >= 0) fmt += std::to_string(conv.width);
    if (conv.precision >= 0) fmt += "." + std::to_string(conv.precision);
    if (!isDouble) fmt += "ll";
    fmt.push_back(static_cast<char>(conv.type));
    char buffer[kMaxInsertLength + 1];
    int written;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (isDouble)
        written = std::snprintf(buffer, sizeof buffer, fmt.c_str(), dv);
    else
        written = std::snprintf(buffer, sizeof buffer, fmt.c_str(), iv);
#pragma GCC diagnostic pop
    if (written < 0) Fail(u"Invalid insert format");
    return plat::AnsiToUtf16(buffer);
}

std::u16string StringArgumentError(char16_t type, std::int32_t number)
{
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer,
                  type == u's' ? "Access violation while formatting '%%s' argument %d. This could mean the argument is not a TCHAR*"
                               : "Access violation while formatting '%%S' argument %d. This could mean the argument is not a TCHAR*",
                  number);
    return plat::AnsiToUtf16(buffer);
}

} // namespace

std::u16string CStringFormatter::FormatOne(std::u16string_view spec, const FormatArg& arg, std::int32_t number)
{
    if (spec.empty()) Fail(u"Invalid insert format");
    const char16_t last = spec.back();
    const std::size_t n = spec.size();
    bool hasSizePrefix = (n >= 5 && spec.substr(n - 4, 3) == u"I64") || (n >= 3 && (spec[n - 2] == u'h' || spec[n - 2] == u'l'));

    enum class Want { Integer, Double, Pointer, Wide, Narrow, WChar, NChar } want;
    switch (last) {
    case u'd': case u'i': case u'o': case u'u': case u'x': case u'X': want = Want::Integer; break;
    case u'e': case u'E': case u'f': case u'g': case u'G': want = Want::Double; break;
    case u'p': want = Want::Pointer; break;
    case u's': want = Want::Wide; break;
    case u'S': want = Want::Narrow; break;
    case u'c': want = Want::WChar; break;
    case u'C': want = Want::NChar; break;
    default: Fail(u"Invalid insert format");
    }
    if (hasSizePrefix && (want == Want::Wide || want == Want::Narrow || want == Want::WChar || want == Want::NChar)) {
        Fail(u"Size specifiers not supported with c, C, s or S");
    }

    // The argument must be of the kind the insert format reads.
    using K = FormatArg::Kind;
    switch (want) {
    case Want::Integer: if (!arg.IsInteger()) Fail(u"Invalid insert format"); break;
    case Want::Double: if (arg.GetKind() != K::Double) Fail(u"Invalid insert format"); break;
    case Want::Pointer: if (arg.GetKind() != K::Pointer && !arg.IsInteger()) Fail(u"Invalid insert format"); break;
    case Want::Wide: if (arg.GetKind() != K::WideString) Fail(StringArgumentError(u's', number), kIntlBadStringArgument); break;
    case Want::Narrow: if (arg.GetKind() != K::NarrowString) Fail(StringArgumentError(u'S', number), kIntlBadStringArgument); break;
    case Want::WChar: case Want::NChar: if (!arg.IsInteger()) Fail(u"Invalid insert format"); break;
    }

    Conversion conv = ParseSpecification(spec);
    std::u16string out = conv.prefixText;
    if (conv.present) {
        switch (want) {
        case Want::Integer: {
            long long v = arg.AsInt();
            const bool isSigned = conv.type == u'd' || conv.type == u'i';
            switch (conv.size) {
            case SizePrefix::Short: v = isSigned ? static_cast<long long>(static_cast<std::int16_t>(v))
                                                 : static_cast<long long>(static_cast<std::uint16_t>(v)); break;
            case SizePrefix::I64: break;
            default: v = isSigned ? static_cast<long long>(static_cast<std::int32_t>(v))
                                  : static_cast<long long>(static_cast<std::uint32_t>(v)); break;
            }
            out += PrintfNumber(conv, false, v, 0);
            break;
        }
        case Want::Double:
            if (conv.size == SizePrefix::Short || conv.size == SizePrefix::I64) Fail(u"Invalid insert format");
            out += PrintfNumber(conv, true, 0, arg.AsDouble());
            break;
        case Want::Pointer: {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(arg.AsInt()));
            out += Pad(plat::AnsiToUtf16(buffer), conv);
            break;
        }
        case Want::Wide:
        case Want::Narrow: {
            std::u16string text = arg.IsNull() ? std::u16string(u"(null)")
                                  : want == Want::Wide ? std::u16string(arg.AsWide())
                                                       : plat::AnsiToUtf16(arg.AsNarrow());
            if (conv.precision >= 0) text = std::u16string(plat::CutToUnits(text, static_cast<std::size_t>(conv.precision)));
            out += Pad(std::move(text), conv);
            break;
        }
        case Want::WChar:
            out += Pad(std::u16string(1, static_cast<char16_t>(arg.AsInt())), conv);
            break;
        case Want::NChar:
            out += Pad(plat::AnsiToUtf16(std::string(1, static_cast<char>(arg.AsInt()))), conv);
            break;
        }
    }
    if (out.size() > kMaxInsertLength) out = std::u16string(plat::CutToUnits(out, kMaxInsertLength));
    return out;
}

void CStringFormatter::ParseFormat(std::u16string_view format, ParseState& state) const
{
    enum class Mode { Text, Escape, Number, Spec } mode = Mode::Text;
    std::u16string current, digits, spec;
    for (char16_t c : format) {
        switch (mode) {
        case Mode::Text:
            if (c == u'\\') {
                mode = Mode::Escape;
            } else if (c == u'{') {
                state.literals.push_back(std::move(current));
                current.clear();
                digits.clear();
                mode = Mode::Number;
            } else {
                current.push_back(c);
            }
            break;
        case Mode::Escape:
            current.push_back(c);
            mode = Mode::Text;
            break;
        case Mode::Number:
            if (IsDigit(c)) {
                digits.push_back(c);
            } else if (c == u':') {
                spec.clear();
                mode = Mode::Spec;
            } else {
                // Not an insert after all: the brace and what followed it are text.
                current = std::move(state.literals.back());
                state.literals.pop_back();
                current.push_back(u'{');
                current += digits;
                current.push_back(c);
                digits.clear();
                mode = Mode::Text;
            }
            break;
        case Mode::Spec:
            if (c != u'}') {
                spec.push_back(c);
                break;
            }
            {
                if (digits.empty()) Fail(u"Got empty text for insert number");
                std::int64_t number = 0;
                for (char16_t d : digits) {
                    number = std::min<std::int64_t>(number * 10 + (d - u'0'), std::numeric_limits<std::int32_t>::max());
                }
                auto key = static_cast<std::int32_t>(number);
                if (state.inserts.count(key) != 0) Fail(u"Argument indexes may not be repeated in the format string.");
                state.inserts[key] = spec;
                state.insertOrder.push_back(key);
                state.highest = std::max(state.highest, key);
                mode = Mode::Text;
            }
            break;
        }
    }
    // An insert still open at the end is dropped with its text.
    if (!current.empty()) state.literals.push_back(std::move(current));
}

void CStringFormatter::FormatArguments(FormatArgs args, ParseState& state) const
{
    for (std::int32_t number = 0; number <= state.highest; ++number) {
        auto it = state.inserts.find(number);
        if (it == state.inserts.end()) Fail(u"Invalid insert format");
        if (static_cast<std::size_t>(number) >= args.size()) Fail(u"Missing argument for insert number " + plat::Utf8ToUtf16(std::to_string(number)));
        it->second = FormatOne(it->second, args[static_cast<std::size_t>(number)], number);
    }
}

std::u16string CStringFormatter::AssembleResult(const ParseState& state) const
{
    std::u16string out;
    std::size_t literal = 0;
    for (std::int32_t number : state.insertOrder) {
        if (literal < state.literals.size()) out += state.literals[literal++];
        out += state.inserts.at(number);
    }
    while (literal < state.literals.size()) out += state.literals[literal++];
    return out;
}

std::u16string CStringFormatter::FormatV(std::u16string_view format, FormatArgs args) const
{
    ParseState state;
    ParseFormat(format, state);
    FormatArguments(args, state);
    return AssembleResult(state);
}

std::u16string CStringFormatter::FormatVNoThrow(std::u16string_view format, FormatArgs args) const noexcept
{
    try {
        return FormatV(format, args);
    } catch (...) {
        try {
            return std::u16string(format) + kFormattingError;
        } catch (...) {
            return std::u16string();
        }
    }
}

const CStringFormatter& CStringFormatter::Shared()
{
    static const CStringFormatter instance;
    return instance;
}
