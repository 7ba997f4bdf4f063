#include "platform/scripting/VBScriptLexer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat::vbscript {

namespace {

bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9') || c == u'_'; }

} // namespace

std::vector<Token> Lex(std::u16string_view src, ULONG startLine)
{
    std::vector<Token> out;
    ULONG line = startLine;
    std::size_t lineStart = 0;
    std::size_t i = 0;
    auto push = [&](Tok type, std::size_t at) -> Token& {
        Token t;
        t.type = type;
        t.line = line;
        t.column = static_cast<LONG>(at - lineStart);
        out.push_back(std::move(t));
        return out.back();
    };
    auto fail = [&](int number, std::size_t at) {
        throw CompileError{number, line, static_cast<LONG>(at - lineStart)};
    };
    while (i < src.size()) {
        const char16_t c = src[i];
        if (c == u' ' || c == u'\t' || c == u'\r') {
            ++i;
            continue;
        }
        if (c == u'\n' || c == u':') {
            push(Tok::Newline, i).colon = c == u':';
            ++i;
            if (c == u'\n') {
                ++line;
                lineStart = i;
            }
            continue;
        }
        if (c == u'\'') {
            while (i < src.size() && src[i] != u'\n') ++i;
            continue;
        }
        if (c == u'_') {
            // A continuation: "_" then nothing but blanks to the end of the line.
            std::size_t j = i + 1;
            while (j < src.size() && (src[j] == u' ' || src[j] == u'\t' || src[j] == u'\r')) ++j;
            if (j < src.size() && src[j] == u'\n') {
                i = j + 1;
                ++line;
                lineStart = i;
                continue;
            }
            if (j >= src.size()) {
                i = j;
                continue;
            }
            fail(kErrSyntax, i);
        }
        if (c == u'"') {
            const std::size_t at = i;
            std::u16string text;
            ++i;
            for (;;) {
                if (i >= src.size() || src[i] == u'\n') fail(1033 /* Unterminated string constant */, at);
                if (src[i] == u'"') {
                    if (i + 1 < src.size() && src[i + 1] == u'"') {
                        text += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += src[i++];
            }
            Token& t = push(Tok::String, at);
            t.text = std::move(text);
            continue;
        }
        if (c == u'&' && i + 1 < src.size() && (src[i + 1] == u'H' || src[i + 1] == u'h')) {
            const std::size_t at = i;
            i += 2;
            std::uint64_t n = 0;
            std::size_t digits = 0;
            while (i < src.size()) {
                const char16_t h = src[i];
                int v = -1;
                if (h >= u'0' && h <= u'9') v = h - u'0';
                else if (h >= u'a' && h <= u'f') v = h - u'a' + 10;
                else if (h >= u'A' && h <= u'F') v = h - u'A' + 10;
                if (v < 0) break;
                n = n * 16 + static_cast<std::uint64_t>(v);
                if (++digits > 8) fail(kErrSyntax, at);
                ++i;
            }
            if (i < src.size() && src[i] == u'&') ++i;
            if (digits == 0) fail(kErrSyntax, at);
            Token& t = push(Tok::Number, at);
            // Four digits or fewer are an Integer, eight a Long, both two's complement.
            if (digits <= 4)
                t.number = Value::Int(static_cast<std::int16_t>(static_cast<std::uint16_t>(n)));
            else
                t.number = Value::Long(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
            continue;
        }
        if ((c >= u'0' && c <= u'9') || (c == u'.' && i + 1 < src.size() && src[i + 1] >= u'0' && src[i + 1] <= u'9')) {
            const std::size_t at = i;
            std::string text;
            bool real = false;
            while (i < src.size() && src[i] >= u'0' && src[i] <= u'9') text += static_cast<char>(src[i++]);
            if (i < src.size() && src[i] == u'.') {
                real = true;
                text += static_cast<char>(src[i++]);
                while (i < src.size() && src[i] >= u'0' && src[i] <= u'9') text += static_cast<char>(src[i++]);
            }
            if (i < src.size() && (src[i] == u'e' || src[i] == u'E')) {
                std::size_t j = i + 1;
                if (j < src.size() && (src[j] == u'+' || src[j] == u'-')) ++j;
                if (j < src.size() && src[j] >= u'0' && src[j] <= u'9') {
                    real = true;
                    while (i < j) text += static_cast<char>(src[i++]);
                    while (i < src.size() && src[i] >= u'0' && src[i] <= u'9') text += static_cast<char>(src[i++]);
                }
            }
            if (i < src.size() && IsIdentChar(src[i])) fail(kErrExpectedEnd, i);
            Token& t = push(Tok::Number, at);
            const double x = std::strtod(text.c_str(), nullptr);
            if (!std::isfinite(x)) fail(kErrOverflow, at);
            t.number = !real && x <= 2147483647.0 ? Value::Int(static_cast<std::int64_t>(x)) : Value::Dbl(x);
            continue;
        }
        if (IsIdentStart(c)) {
            const std::size_t at = i;
            while (i < src.size() && IsIdentChar(src[i])) ++i;
            std::u16string_view word = src.substr(at, i - at);
            std::u16string lower = Lower(word);
            if (lower == u"rem") {
                while (i < src.size() && src[i] != u'\n') ++i;
                continue;
            }
            Token& t = push(Tok::Ident, at);
            t.text = std::move(lower);
            t.raw = std::u16string(word);
            continue;
        }
        if (c == u'[') fail(kErrSyntax, i);
        static constexpr std::u16string_view kTwo[] = {u"<>", u"<=", u">="};
        bool two = false;
        for (std::u16string_view op : kTwo) {
            if (src.substr(i, 2) == op) {
                push(Tok::Op, i).text = std::u16string(op);
                i += 2;
                two = true;
                break;
            }
        }
        if (two) continue;
        if (std::u16string_view(u"+-*/\\^&=<>(),.").find(c) != std::u16string_view::npos) {
            push(Tok::Op, i).text = std::u16string(1, c);
            ++i;
            continue;
        }
        fail(1032 /* Invalid character */, i);
    }
    push(Tok::Newline, i);
    push(Tok::End, i);
    return out;
}

} // namespace plat::vbscript
