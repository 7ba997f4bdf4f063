#include "platform/scripting/VBScriptBuiltins.h"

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

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/scripting/VBScriptEvaluator.h"

namespace plat::vbscript {

// ---- built-ins -----------------------------------------------------------------------

Value CVBLanguage::NowValue(int part)
{
    const std::int64_t unix = Clock().NowUnixSeconds();
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The local time as an OLE date: days since 30 December 1899, the time as a fraction.
    const std::int64_t localUnix = unix + tm.tm_gmtoff;
    const std::int64_t days = (localUnix >= 0 ? localUnix / 86400 : (localUnix - 86399) / 86400);
    const std::int64_t secs = localUnix - days * 86400;
    Value v;
    v.kind = Kind::Date;
    if (part == 0) v.d = static_cast<double>(days + 25569) + static_cast<double>(secs) / 86400.0;
    else if (part == 1) v.d = static_cast<double>(days + 25569);
    else v.d = static_cast<double>(secs) / 86400.0;
    return v;
}

std::tm DateParts(double date)
{
    if (!IsDateInRange(date)) Throw(kErrInvalidCall);
    const double days = std::floor(date);
    const auto secs = static_cast<std::int64_t>(std::llround((date - days) * 86400.0));
    std::time_t t = static_cast<std::time_t>((static_cast<std::int64_t>(days) - 25569) * 86400 + secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

Value CVBLanguage::CallBuiltin(const std::u16string& name, const std::vector<std::unique_ptr<Expr>>& args, bool& found)
{
    found = true;
    std::vector<Value> a;
    a.reserve(args.size());
    for (const auto& arg : args) a.push_back(arg ? Eval(*arg) : Value());
    auto need = [&](std::size_t lo, std::size_t hi) {
        if (a.size() < lo || a.size() > hi) Throw(kErrWrongArgs, u"Wrong number of arguments or invalid property assignment: '" + name + u"'");
    };
    auto text = [&](std::size_t k) { return ToStr(a[k]); };
    auto count = [&](std::size_t k) {
        const std::int64_t n = ToLong(a[k]);
        if (n < 0) Throw(kErrInvalidCall);
        return static_cast<std::size_t>(n);
    };
    auto anyNull = [&](std::size_t upTo) {
        for (std::size_t k = 0; k < std::min(upTo, a.size()); ++k)
            if (a[k].kind == Kind::Null) return true;
        return false;
    };
    if (name == u"len") {
        need(1, 1);
        if (a[0].kind == Kind::Null) return Value::Null();
        return Value::Long(static_cast<std::int64_t>(text(0).size()));
    }
    if (name == u"left" || name == u"right") {
        need(2, 2);
        if (a[0].kind == Kind::Null) return Value::Null();
        const std::u16string s = text(0);
        const std::size_t n = std::min(count(1), s.size());
        return MakeString(name == u"left" ? s.substr(0, n) : s.substr(s.size() - n));
    }
    if (name == u"mid") {
        need(2, 3);
        if (a[0].kind == Kind::Null) return Value::Null();
        const std::u16string s = text(0);
        const std::size_t start = count(1);
        if (start == 0) Throw(kErrInvalidCall);
        if (start > s.size()) return MakeString({});
        const std::size_t n = a.size() == 3 ? count(2) : s.size();
        return MakeString(s.substr(start - 1, n));
    }
    if (name == u"instr" || name == u"instrrev") {
        need(2, 4);
        const bool rev = name == u"instrrev";
        std::size_t k = 0;
        std::optional<std::int64_t> start;
        if (!rev && a.size() >= 3) {
            start = ToLong(a[0]);
            k = 1;
        } else if (rev && a.size() >= 3) {
            start = ToLong(a[2]);
        }
        if (anyNull(k + 2)) return Value::Null();
        const std::u16string s = text(k), f = text(k + 1);
        if (!rev) {
            const std::int64_t from = start.value_or(1);
            if (from < 1) Throw(kErrInvalidCall);
            if (static_cast<std::size_t>(from) > s.size() + 1) return Value::Long(0);
            const std::size_t at = s.find(f, static_cast<std::size_t>(from - 1));
            return Value::Long(at == std::u16string::npos ? 0 : static_cast<std::int64_t>(at) + 1);
        }
        const std::int64_t from = start.value_or(-1);
        if (from == 0 || from < -1) Throw(kErrInvalidCall);
        if (from != -1 && static_cast<std::size_t>(from) > s.size()) return Value::Long(0);
        const std::size_t limit = from == -1 ? s.size() : static_cast<std::size_t>(from);
        if (f.size() > limit) return Value::Long(0);
        const std::size_t at = s.rfind(f, limit - f.size());
        return Value::Long(at == std::u16string::npos ? 0 : static_cast<std::int64_t>(at) + 1);
    }
    if (name == u"replace") {
        need(3, 3);
        if (anyNull(3)) return Value::Null();
        std::u16string s = text(0);
        const std::u16string f = text(1), r = text(2);
        if (f.empty()) return MakeString(s);
        std::u16string out;
        std::size_t from = 0;
        for (std::size_t at; (at = s.find(f, from)) != std::u16string::npos; from = at + f.size()) {
            out.append(s, from, at - from);
            out += r;
            if (out.size() > kScriptMemoryCap) throw StopSignal{};
        }
        out.append(s, from);
        return MakeString(std::move(out));
    }
    if (name == u"ucase" || name == u"lcase") {
        need(1, 1);
        if (a[0].kind == Kind::Null) return Value::Null();
        std::u16string s = text(0);
        for (char16_t& c : s) {
            if (name == u"ucase" && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
            if (name == u"lcase" && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        }
        return MakeString(std::move(s));
    }
    if (name == u"trim" || name == u"ltrim" || name == u"rtrim") {
        need(1, 1);
        if (a[0].kind == Kind::Null) return Value::Null();
        std::u16string s = text(0);
        if (name != u"rtrim") s.erase(0, std::min(s.find_first_not_of(u' '), s.size()));
        if (name != u"ltrim") {
            const std::size_t last = s.find_last_not_of(u' ');
            s.resize(last == std::u16string::npos ? 0 : last + 1);
        }
        return MakeString(std::move(s));
    }
    if (name == u"space") {
        need(1, 1);
        auto box = NewBox(count(0));
        box->text.assign(box->charge.bytes / sizeof(char16_t), u' ');
        Value v;
        v.kind = Kind::String;
        v.str = std::move(box);
        return v;
    }
    if (name == u"chr" || name == u"chrw") {
        need(1, 1);
        const std::int64_t n = ToLong(a[0]);
        if (n < (name == u"chr" ? 0 : -32768) || n > (name == u"chr" ? 255 : 65535)) Throw(kErrInvalidCall);
        return MakeString(std::u16string(1, static_cast<char16_t>(n)));
    }
    if (name == u"asc" || name == u"ascw") {
        need(1, 1);
        const std::u16string s = text(0);
        if (s.empty()) Throw(kErrInvalidCall);
        return name == u"asc" ? Value::Int(s[0] < 256 ? s[0] : u'?') : Value::Int(static_cast<std::int16_t>(s[0]));
    }
    if (name == u"split") {
        need(1, 2);
        if (a[0].kind == Kind::Null) return Value::Null();
        const std::u16string s = text(0);
        const std::u16string d = a.size() > 1 ? text(1) : u" ";
        std::vector<std::u16string> parts;
        if (!s.empty()) {
            if (d.empty()) {
                parts.push_back(s);
            } else {
                std::size_t from = 0;
                for (std::size_t at; (at = s.find(d, from)) != std::u16string::npos; from = at + d.size())
                    parts.push_back(s.substr(from, at - from));
                parts.push_back(s.substr(from));
            }
        }
        Value out = MakeArray(parts.size());
        for (std::size_t k = 0; k < parts.size(); ++k) out.arr->items[k] = MakeString(std::move(parts[k]));
        return out;
    }
    if (name == u"join") {
        need(1, 2);
        if (a[0].kind != Kind::Array) Throw(kErrTypeMismatch);
        const std::u16string d = a.size() > 1 ? text(1) : u" ";
        std::u16string out;
        for (std::size_t k = 0; k < a[0].arr->items.size(); ++k) {
            if (k) out += d;
            out += ToStr(a[0].arr->items[k]);
        }
        return MakeString(std::move(out));
    }
    if (name == u"cstr") {
        need(1, 1);
        return MakeString(text(0));
    }
    if (name == u"cint" || name == u"clng") {
        need(1, 1);
        if (a[0].kind == Kind::Null) Throw(kErrInvalidNull);
        const double d = RoundEven(ToDbl(a[0]));
        const double lo = name == u"cint" ? -32768.0 : -2147483648.0, hi = name == u"cint" ? 32767.0 : 2147483647.0;
        if (!(d >= lo && d <= hi)) Throw(kErrOverflow);
        return name == u"cint" ? Value::Int(static_cast<std::int64_t>(d)) : Value::Long(static_cast<std::int64_t>(d));
    }
    if (name == u"cdbl") {
        need(1, 1);
        if (a[0].kind == Kind::Null) Throw(kErrInvalidNull);
        return Value::Dbl(ToDbl(a[0]));
    }
    if (name == u"cbool") {
        need(1, 1);
        if (a[0].kind == Kind::Null) Throw(kErrInvalidNull);
        return Value::Bool(ToBool(a[0]));
    }
    if (name == u"isempty") return need(1, 1), Value::Bool(a[0].kind == Kind::Empty);
    if (name == u"isnull") return need(1, 1), Value::Bool(a[0].kind == Kind::Null);
    if (name == u"isobject") return need(1, 1), Value::Bool(a[0].kind == Kind::Object);
    if (name == u"isarray") return need(1, 1), Value::Bool(a[0].kind == Kind::Array);
    if (name == u"isnumeric") {
        need(1, 1);
        double d = 0;
        if (a[0].kind == Kind::String) return Value::Bool(ParseNumber(a[0].Text(), d));
        return Value::Bool(a[0].IsNumeric() || a[0].kind == Kind::Empty);
    }
    if (name == u"ubound" || name == u"lbound") {
        need(1, 2);
        if (a[0].kind != Kind::Array) Throw(kErrTypeMismatch);
        if (a.size() == 2 && ToLong(a[1]) != 1) Throw(kErrSubscript);
        return Value::Long(name == u"lbound" ? 0 : static_cast<std::int64_t>(a[0].arr->items.size()) - 1);
    }
    if (name == u"array") {
        Value out = MakeArray(a.size());
        for (std::size_t k = 0; k < a.size(); ++k) out.arr->items[k] = a[k];
        return out;
    }
    if (name == u"typename" || name == u"vartype") {
        need(1, 1);
        static constexpr std::pair<Kind, std::pair<int, std::u16string_view>> kNames[] = {
            {Kind::Empty, {0, u"Empty"}},   {Kind::Null, {1, u"Null"}},     {Kind::Integer, {2, u"Integer"}},
            {Kind::Long, {3, u"Long"}},     {Kind::Double, {5, u"Double"}}, {Kind::Date, {7, u"Date"}},
            {Kind::String, {8, u"String"}}, {Kind::Object, {9, u"Object"}}, {Kind::Bool, {11, u"Boolean"}},
            {Kind::Array, {8204, u"Variant()"}}};
        for (const auto& [kind, info] : kNames) {
            if (kind != a[0].kind) continue;
            if (name == u"vartype") return Value::Int(info.first);
            if (kind == Kind::Object && !a[0].obj) return MakeString(u"Nothing");
            return MakeString(std::u16string(info.second));
        }
    }
    if (name == u"now" || name == u"date" || name == u"time") {
        need(0, 0);
        return NowValue(name == u"now" ? 0 : name == u"date" ? 1 : 2);
    }
    if (name == u"year" || name == u"month" || name == u"day" || name == u"hour" || name == u"minute" ||
        name == u"second") {
        need(1, 1);
        if (a[0].kind == Kind::Null) return Value::Null();
        const std::tm tm = DateParts(ToDbl(a[0]));
        const int part = name == u"year"     ? tm.tm_year + 1900
                         : name == u"month"  ? tm.tm_mon + 1
                         : name == u"day"    ? tm.tm_mday
                         : name == u"hour"   ? tm.tm_hour
                         : name == u"minute" ? tm.tm_min
                                             : tm.tm_sec;
        return Value::Int(part);
    }
    if (name == u"createobject") {
        need(1, 2);
        CComPtr<IDispatch> object;
        HostError error;
        if (HRESULT hr = CreateObjectByProgID(text(0), object, error); FAILED(hr))
            throw VbError{hr, error.source, error.description, hr};
        return Value::Object(std::move(object));
    }
    if (name == u"eval" || name == u"execute" || name == u"executeglobal" || name == u"getobject" ||
        name == u"msgbox" || name == u"inputbox")
        Throw(kErrNotSupported, u"not supported: " + name);
    found = false;
    return {};
}

} // namespace plat::vbscript
