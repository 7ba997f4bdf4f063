#include "platform/scripting/VBScriptEvaluator.h"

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
#include "platform/scripting/VBScriptBuiltins.h"
#include "platform/scripting/VBScriptEngine.h"

namespace plat::vbscript {

const Proc* FindProc(const std::vector<std::unique_ptr<Proc>>& procs, const std::u16string& name)
{
    for (const auto& p : procs)
        if (p->name == name) return p.get();
    return nullptr;
}

std::shared_ptr<StrBox> CVBLanguage::NewBox(std::size_t chars)
{
    auto box = std::make_shared<StrBox>();
    const std::size_t bytes = chars * sizeof(char16_t);
    if (bytes != 0) {
        if (chars > kScriptMemoryCap || !m_context.Reserve(bytes)) throw StopSignal{};
        box->charge.context = &m_context;
        box->charge.bytes = bytes;
    }
    return box;
}

Value CVBLanguage::MakeString(std::u16string text)
{
    auto box = NewBox(text.size());
    box->text = std::move(text);
    Value v;
    v.kind = Kind::String;
    v.str = std::move(box);
    return v;
}

// The text is charged before it is built: a script doubling a string meets the cap
// before the copy exists.
Value CVBLanguage::Concat(std::u16string_view x, std::u16string_view y)
{
    auto box = NewBox(x.size() + y.size());
    box->text.reserve(x.size() + y.size());
    box->text.append(x);
    box->text.append(y);
    Value v;
    v.kind = Kind::String;
    v.str = std::move(box);
    return v;
}

bool CVBLanguage::IsKnownName(const std::u16string& name) const
{
    if (FindProc(m_procs, name)) return true;
    for (const std::u16string& item : m_context.NamedItems())
        if (Lower(item) == name) return true;
    return false;
}

Value CVBLanguage::MakeArray(std::size_t count)
{
    const std::size_t bytes = count * sizeof(Value) + sizeof(ArrBox);
    if (count > (std::size_t(1) << 31) || !m_context.Reserve(bytes)) throw StopSignal{};
    auto box = std::make_shared<ArrBox>();
    box->charge.context = &m_context;
    box->charge.bytes = bytes;
    box->items.resize(count);
    Value v;
    v.kind = Kind::Array;
    v.arr = std::move(box);
    return v;
}

namespace {

std::u16string NumberText(double x)
{
    if (x == 0) return u"0";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.15G", x);
    std::string s = buffer;
    // "1E+20" as VBScript writes it; C writes at least two exponent digits.
    const std::size_t e = s.find('E');
    if (e != std::string::npos) {
        std::size_t digits = e + 2;
        while (digits < s.size() - 1 && s[digits] == '0') s.erase(digits, 1);
    }
    return Utf8ToUtf16(s);
}

} // namespace

std::u16string CVBLanguage::ToStr(const Value& v)
{
    switch (v.kind) {
    case Kind::Empty: return {};
    case Kind::Null: Throw(kErrInvalidNull);
    case Kind::Bool: return v.i ? u"True" : u"False";
    case Kind::Integer:
    case Kind::Long: return Utf8ToUtf16(std::to_string(v.i));
    case Kind::Double: return NumberText(v.d);
    case Kind::Date: {
        // Local date and time as m/d/yyyy h:mm:ss AM|PM, the parts that are set.
        if (!IsDateInRange(v.d)) Throw(kErrOverflow);
        const double days = std::floor(v.d);
        const auto secs = static_cast<std::int64_t>(std::llround((v.d - days) * 86400.0));
        const auto unixDays = static_cast<std::int64_t>(days) - 25569;
        std::time_t t = static_cast<std::time_t>(unixDays * 86400 + secs);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char date[32] = "", time[32] = "";
        if (days != 0) std::snprintf(date, sizeof date, "%d/%d/%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
        if (secs != 0 || days == 0)
            std::snprintf(time, sizeof time, "%d:%02d:%02d %s", tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, tm.tm_min,
                          tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
        std::string s = date;
        if (*date && *time) s += ' ';
        s += time;
        return Utf8ToUtf16(s);
    }
    case Kind::String: return std::u16string(v.Text());
    case Kind::Object:
        if (!v.obj) Throw(kErrObjectRequired);
        {
            Value def;
            if (FAILED(InvokeHost(v.obj.Get(), u"", MemberAccess::Call, nullptr, nullptr, def)))
                Throw(kErrTypeMismatch);
            return ToStr(def);
        }
    case Kind::Array: Throw(kErrTypeMismatch);
    }
    Throw(kErrTypeMismatch);
}

// A string read as a number the way VBScript does: blanks around, an optional sign,
// digits with an optional fraction and exponent, or &H hex.
bool ParseNumber(std::u16string_view s, double& out)
{
    std::string a;
    for (char16_t c : s) {
        if (c > 127) return false;
        a += static_cast<char>(c);
    }
    const std::size_t first = a.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    const std::size_t last = a.find_last_not_of(" \t");
    a = a.substr(first, last - first + 1);
    if (a.size() > 2 && a[0] == '&' && (a[1] == 'h' || a[1] == 'H')) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(a.c_str() + 2, &end, 16);
        if (*end != '\0' || n > 0xFFFFFFFFull) return false;
        out = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
        return true;
    }
    for (char c : a)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return false;
    char* end = nullptr;
    out = std::strtod(a.c_str(), &end);
    return *end == '\0' && std::isfinite(out);
}

double CVBLanguage::ToDbl(const Value& v)
{
    switch (v.kind) {
    case Kind::Empty: return 0;
    case Kind::Null: Throw(kErrInvalidNull);
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Long: return static_cast<double>(v.i);
    case Kind::Double:
    case Kind::Date: return v.d;
    case Kind::String: {
        double d = 0;
        if (!ParseNumber(v.Text(), d)) Throw(kErrTypeMismatch);
        return d;
    }
    case Kind::Object:
        if (v.obj) {
            Value def;
            if (SUCCEEDED(InvokeHost(v.obj.Get(), u"", MemberAccess::Call, nullptr, nullptr, def)) &&
                def.kind != Kind::Object)
                return ToDbl(def);
        }
        Throw(kErrTypeMismatch);
    case Kind::Array: Throw(kErrTypeMismatch);
    }
    Throw(kErrTypeMismatch);
}

// Banker's rounding, as VBScript rounds to whole numbers.
double RoundEven(double x) { return std::nearbyint(x); }

std::int64_t CVBLanguage::ToLong(const Value& v)
{
    const double d = RoundEven(ToDbl(v));
    if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max())
        Throw(kErrOverflow);
    return static_cast<std::int64_t>(d);
}

bool CVBLanguage::ToBool(const Value& v)
{
    if (v.kind == Kind::String) {
        const std::u16string lower = Lower(v.Text());
        if (lower == u"true") return true;
        if (lower == u"false") return false;
    }
    return ToDbl(v) != 0;
}

Value CVBLanguage::Coerce(const Value& v)
{
    if (v.kind == Kind::String) {
        double d = 0;
        if (!ParseNumber(v.Text(), d)) Throw(kErrTypeMismatch);
        return Value::Dbl(d);
    }
    if (v.kind == Kind::Empty) return Value::Int(0);
    if (v.kind == Kind::Object || v.kind == Kind::Array) return Value::Dbl(ToDbl(v));
    return v;
}

namespace {

bool IsIntegral(Kind k) { return k == Kind::Bool || k == Kind::Integer || k == Kind::Long; }

// The result of integral arithmetic in the wider of the two types, promoted on overflow.
Value Promote(std::int64_t n, Kind a, Kind b)
{
    const bool wantLong = a == Kind::Long || b == Kind::Long;
    Value v = Value::Int(n);
    if (wantLong && v.kind == Kind::Integer) v.kind = Kind::Long;
    return v;
}

} // namespace

Value CVBLanguage::Arith(const std::u16string& op, const Value& a0, const Value& b0)
{
    if (op == u"&") {
        if (a0.kind == Kind::Null && b0.kind == Kind::Null) return Value::Null();
        const std::u16string x = a0.kind == Kind::Null ? std::u16string() : ToStr(a0);
        const std::u16string y = b0.kind == Kind::Null ? std::u16string() : ToStr(b0);
        return Concat(x, y);
    }
    if (op == u"and" || op == u"or" || op == u"xor") {
        // Null And False is False, Null Or True is True; otherwise Null stays Null.
        const bool an = a0.kind == Kind::Null, bn = b0.kind == Kind::Null;
        if (an || bn) {
            if (op == u"and") {
                const Value& other = an ? b0 : a0;
                if (!(an && bn) && ToLong(other) == 0) return other.kind == Kind::Bool ? Value::Bool(false) : Value::Int(0);
            } else if (op == u"or") {
                const Value& other = an ? b0 : a0;
                if (!(an && bn) && ToLong(other) == -1) return other.kind == Kind::Bool ? Value::Bool(true) : other;
            }
            return Value::Null();
        }
        const std::int64_t x = a0.kind == Kind::Bool ? a0.i : ToLong(a0);
        const std::int64_t y = b0.kind == Kind::Bool ? b0.i : ToLong(b0);
        const std::int64_t r = op == u"and" ? (x & y) : op == u"or" ? (x | y) : (x ^ y);
        if (a0.kind == Kind::Bool && b0.kind == Kind::Bool) return Value::Bool(r != 0);
        return Promote(r, Coerce(a0).kind, Coerce(b0).kind);
    }
    if (op == u"+" && a0.kind == Kind::String && b0.kind == Kind::String) return Concat(a0.Text(), b0.Text());
    if (a0.kind == Kind::Null || b0.kind == Kind::Null) return Value::Null();
    if (op == u"+" && (a0.kind == Kind::String || b0.kind == Kind::String) &&
        (a0.kind == Kind::Empty || b0.kind == Kind::Empty))
        return Concat(ToStr(a0), ToStr(b0));
    const Value a = Coerce(a0), b = Coerce(b0);
    if (op == u"\\" || op == u"mod") {
        const std::int64_t x = ToLong(a), y = ToLong(b);
        if (y == 0) Throw(kErrDivByZero);
        const std::int64_t r = op == u"\\" ? x / y : x % y;
        const Kind ka = IsIntegral(a.kind) ? a.kind : Kind::Long, kb = IsIntegral(b.kind) ? b.kind : Kind::Long;
        return Promote(r, ka, kb);
    }
    if (op == u"/") {
        const double y = ToDbl(b);
        if (y == 0) Throw(ToDbl(a) == 0 ? kErrOverflow : kErrDivByZero);
        return Value::Dbl(ToDbl(a) / y);
    }
    if (op == u"^") {
        const double r = std::pow(ToDbl(a), ToDbl(b));
        if (!std::isfinite(r)) Throw(std::isnan(r) ? kErrInvalidCall : kErrOverflow);
        return Value::Dbl(r);
    }
    if (IsIntegral(a.kind) && IsIntegral(b.kind)) {
        const std::int64_t x = a.i, y = b.i;
        const std::int64_t r = op == u"+" ? x + y : op == u"-" ? x - y : x * y;
        Kind ka = a.kind == Kind::Bool ? Kind::Integer : a.kind, kb = b.kind == Kind::Bool ? Kind::Integer : b.kind;
        if (a.kind == Kind::Bool && b.kind == Kind::Bool) ka = kb = Kind::Integer;
        return Promote(r, ka, kb);
    }
    const double x = ToDbl(a), y = ToDbl(b);
    const double r = op == u"+" ? x + y : op == u"-" ? x - y : x * y;
    if (!std::isfinite(r)) Throw(kErrOverflow);
    Value out = Value::Dbl(r);
    if ((a.kind == Kind::Date || b.kind == Kind::Date) && op != u"*") out.kind = Kind::Date;
    return out;
}

Value CVBLanguage::Compare(const std::u16string& op, const Value& a, const Value& b)
{
    if (op == u"is") {
        if (a.kind != Kind::Object || b.kind != Kind::Object) Throw(kErrObjectRequired);
        CComPtr<IUnknown> x, y;
        if (a.obj) a.obj->QueryInterface(IID_IUnknown, x.ReceiveVoid());
        if (b.obj) b.obj->QueryInterface(IID_IUnknown, y.ReceiveVoid());
        return Value::Bool(x.Get() == y.Get());
    }
    if (a.kind == Kind::Null || b.kind == Kind::Null) return Value::Null();
    if (a.kind == Kind::Array || b.kind == Kind::Array) Throw(kErrTypeMismatch);
    int c = 0;
    const bool as = a.kind == Kind::String, bs = b.kind == Kind::String;
    if (as && bs) {
        const std::u16string_view x = a.Text(), y = b.Text();
        c = x < y ? -1 : x > y ? 1 : 0;
    } else if (as || bs) {
        // A number is less than any string; Empty compares as "" with a string.
        const Value& other = as ? b : a;
        if (other.kind == Kind::Empty) {
            const std::u16string_view t = as ? a.Text() : b.Text();
            c = t.empty() ? 0 : (as ? 1 : -1);
        } else {
            c = as ? 1 : -1;
        }
    } else {
        const double x = ToDbl(a), y = ToDbl(b);
        c = x < y ? -1 : x > y ? 1 : 0;
    }
    bool r = false;
    if (op == u"=") r = c == 0;
    else if (op == u"<>") r = c != 0;
    else if (op == u"<") r = c < 0;
    else if (op == u">") r = c > 0;
    else if (op == u"<=") r = c <= 0;
    else r = c >= 0;
    return Value::Bool(r);
}

VARIANT CVBLanguage::ToVariant(const Value& v)
{
    switch (v.kind) {
    case Kind::Empty: return VARIANT();
    case Kind::Null: return VARIANT::Null();
    case Kind::Bool: return VARIANT::FromBool(v.i != 0);
    case Kind::Integer: return VARIANT::FromI2(static_cast<std::int16_t>(v.i));
    case Kind::Long: return VARIANT::FromI4(static_cast<std::int32_t>(v.i));
    case Kind::Double: return VARIANT::FromR8(v.d);
    case Kind::Date: return VARIANT::FromDate(v.d);
    case Kind::String: return VARIANT::FromBstr(BSTR(v.Text()));
    case Kind::Object: return VARIANT::FromDispatch(CComPtr<IUnknown>(v.obj.Get()));
    case Kind::Array: {
        SAFEARRAY array(VT_VARIANT, 0, static_cast<ULONG>(v.arr->items.size()));
        for (std::size_t k = 0; k < v.arr->items.size(); ++k)
            if (HRESULT hr = array.PutElement(static_cast<LONG>(k), ToVariant(v.arr->items[k])); FAILED(hr))
                Throw(kErrTypeMismatch);
        return VARIANT::FromArray(std::move(array));
    }
    }
    return VARIANT();
}

Value CVBLanguage::FromVariant(const VARIANT& v)
{
    if (v.IsByRef()) {
        VARIANT copy;
        if (FAILED(VariantCopyInd(&copy, &v))) Throw(kErrTypeMismatch);
        return FromVariant(copy);
    }
    if (v.IsArray()) {
        const SAFEARRAY* array = v.ArrayVal();
        if (array == nullptr) return MakeArray(0);
        Value out = MakeArray(array->Count());
        for (ULONG k = 0; k < array->Count(); ++k) {
            VARIANT element;
            if (FAILED(array->GetElement(array->LBound() + static_cast<LONG>(k), &element))) Throw(kErrSubscript);
            out.arr->items[k] = FromVariant(element);
        }
        return out;
    }
    switch (v.Type()) {
    case VT_EMPTY: return {};
    case VT_NULL: return Value::Null();
    case VT_BOOL: return Value::Bool(v.BoolVal());
    case VT_I1:
    case VT_UI1:
    case VT_I2: {
        Value out = Value::Int(v.Type() == VT_UI1 ? static_cast<std::int64_t>(v.UIntVal()) : v.IntVal());
        return out;
    }
    case VT_I4:
    case VT_INT:
    case VT_UI2: return Value::Long(v.Type() == VT_UI2 ? static_cast<std::int64_t>(v.UIntVal()) : v.IntVal());
    case VT_I8: return Value::Long(v.IntVal());
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: {
        const std::uint64_t n = v.UIntVal();
        return n <= 0x7FFFFFFFu ? Value::Long(static_cast<std::int64_t>(n)) : Value::Dbl(static_cast<double>(n));
    }
    case VT_R4:
    case VT_R8: return Value::Dbl(v.RealVal());
    case VT_DATE: {
        Value out = Value::Dbl(v.RealVal());
        out.kind = Kind::Date;
        return out;
    }
    case VT_BSTR: return MakeString(v.BstrVal().Str());
    case VT_ERROR: return IsMissingArgument(v) ? Value() : Value::Long(v.ErrorVal());
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        CComPtr<IDispatch> object;
        if (v.UnknownVal() != nullptr &&
            FAILED(v.UnknownVal()->QueryInterface(IID_IDispatch, object.ReceiveVoid())))
            Throw(kErrTypeMismatch);
        return Value::Object(std::move(object));
    }
    default: Throw(kErrTypeMismatch);
    }
}

void CVBLanguage::Check(ULONG line)
{
    m_line = line;
    CheckStop();
}

Cell* CVBLanguage::Lookup(const std::u16string& name)
{
    if (!m_frames.empty() && m_frames.back()->proc != nullptr) {
        auto found = m_frames.back()->locals.find(name);
        if (found != m_frames.back()->locals.end()) return &found->second;
    }
    auto found = m_globals.find(name);
    return found == m_globals.end() ? nullptr : &found->second;
}

Cell CVBLanguage::Declare(const std::u16string& name)
{
    auto& scope = (!m_frames.empty() && m_frames.back()->proc != nullptr) ? m_frames.back()->locals : m_globals;
    Cell& cell = scope[name];
    if (!cell) cell = std::make_shared<Value>();
    return cell;
}

Value CVBLanguage::Index(const Value& array, const std::vector<std::unique_ptr<Expr>>& args)
{
    if (array.kind != Kind::Array) Throw(kErrTypeMismatch);
    if (args.size() != 1 || !args[0]) Throw(kErrSubscript);
    const std::int64_t k = ToLong(Eval(*args[0]));
    if (k < 0 || static_cast<std::size_t>(k) >= array.arr->items.size()) Throw(kErrSubscript);
    return array.arr->items[static_cast<std::size_t>(k)];
}

Value CVBLanguage::EvalName(const Expr& e, const std::vector<std::unique_ptr<Expr>>* args, bool call)
{
    const std::u16string& name = e.op;
    Cell* cell = Lookup(name);
    // Inside a function its own name with arguments is a call, not its result variable.
    if (cell && args != nullptr && m_frames.back()->proc != nullptr && m_frames.back()->proc->name == name)
        cell = nullptr;
    if (cell) {
        if (args == nullptr) return **cell;
        const Value& v = **cell;
        if (v.kind == Kind::Array) return Index(v, *args);
        if (v.kind == Kind::Object && v.obj) {
            Value result;
            if (FAILED(InvokeHost(v.obj.Get(), u"", MemberAccess::Call, args, nullptr, result)))
                Throw(kErrNoSuchMember);
            return result;
        }
        Throw(kErrTypeMismatch);
    }
    if (const Proc* proc = FindProc(m_procs, name)) {
        static const std::vector<std::unique_ptr<Expr>> none;
        return CallProc(*proc, args ? *args : none);
    }
    if (name == u"err") {
        if (args != nullptr && !args->empty()) Throw(kErrWrongArgs);
        Throw(kErrNotSupported, u"not supported: Err as a value");
    }
    for (const std::u16string& item : m_context.NamedItems()) {
        if (Lower(item) == name) {
            CComPtr<IDispatch> object;
            if (HRESULT hr = m_context.GetNamedItem(item, object); FAILED(hr)) {
                HostError error = DescribeFailure(nullptr, IID_IDispatch, hr);
                throw VbError{hr, error.source, error.description, hr};
            }
            Value v = Value::Object(std::move(object));
            if (args == nullptr) return v;
            Value result;
            if (FAILED(InvokeHost(v.obj.Get(), u"", MemberAccess::Call, args, nullptr, result)))
                Throw(kErrNoSuchMember);
            return result;
        }
    }
    static const std::vector<std::unique_ptr<Expr>> none;
    bool found = false;
    Value v = CallBuiltin(name, args ? *args : none, found);
    if (found) return v;
    if (m_optionExplicit || args != nullptr || call) Throw(args != nullptr || call ? 13 : kErrUndefined,
                                                          args != nullptr || call ? u"Type mismatch: '" + e.raw + u"'" : u"");
    return {};
}

HRESULT CVBLanguage::InvokeHost(IDispatch* object, const std::u16string& name, MemberAccess access,
                                const std::vector<std::unique_ptr<Expr>>* args, const Value* put, Value& result)
{
    std::vector<VARIANT> values;
    // A variable passed to a host is passed by reference: the host may write it.
    std::vector<std::unique_ptr<VARIANT>> refs;
    std::vector<Cell> refCells;
    if (args != nullptr) {
        values.reserve(args->size() + 1);
        for (const auto& arg : *args) {
            if (!arg) {
                values.push_back(MissingArgument());
                continue;
            }
            if (arg->kind == EK::Name && !arg->parenthesised) {
                if (Cell* cell = Lookup(arg->op); cell && (*cell)->kind != Kind::Array) {
                    refs.push_back(std::make_unique<VARIANT>(ToVariant(**cell)));
                    refCells.push_back(*cell);
                    values.push_back(VARIANT::ByRef<VT_VARIANT>(refs.back().get()));
                    continue;
                }
            }
            values.push_back(ToVariant(Eval(*arg)));
        }
    }
    if (put != nullptr) values.push_back(ToVariant(*put));
    VARIANT out;
    HostError error;
    const HRESULT hr = InvokeMember(object, name, access, values, &out, error);
    if (FAILED(hr)) {
        if (name.empty()) return hr;
        if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND) Throw(kErrNoSuchMember, TextOf(kErrNoSuchMember) + u": '" + name + u"'");
        if (hr == DISP_E_BADPARAMCOUNT) Throw(kErrWrongArgs);
        if (hr == DISP_E_TYPEMISMATCH) Throw(kErrTypeMismatch);
        throw VbError{hr, error.source, error.description, hr};
    }
    for (std::size_t k = 0; k < refs.size(); ++k) *refCells[k] = FromVariant(*refs[k]);
    result = FromVariant(out);
    return S_OK;
}

Value CVBLanguage::EvalMember(const Expr& e, const std::vector<std::unique_ptr<Expr>>* args, MemberAccess access,
                              const Value* put)
{
    if (e.left->kind == EK::Name && e.left->op == u"err" && !Lookup(u"err")) {
        if (put != nullptr) {
            if (e.op == u"number") m_err.number = static_cast<std::int32_t>(ToLong(*put));
            else if (e.op == u"description") m_err.description = ToStr(*put);
            else if (e.op == u"source") m_err.source = ToStr(*put);
            else Throw(kErrNoSuchMember);
            return {};
        }
        return ErrMember(e.op, args);
    }
    const Value target = Eval(*e.left);
    if (target.kind != Kind::Object || !target.obj) Throw(kErrObjectRequired, u"Object required: '" + (e.left->raw.empty() ? e.left->op : e.left->raw) + u"'");
    Value result;
    InvokeHost(target.obj.Get(), e.raw, access, args, put, result);
    return result;
}

Value CVBLanguage::ErrMember(const std::u16string& name, const std::vector<std::unique_ptr<Expr>>* args)
{
    std::vector<Value> a;
    if (args)
        for (const auto& arg : *args) a.push_back(arg ? Eval(*arg) : Value());
    if (name == u"number") return Value::Long(m_err.number);
    if (name == u"description") return MakeString(m_err.description);
    if (name == u"source") return MakeString(m_err.source);
    if (name == u"clear") {
        m_err = ErrState{};
        return {};
    }
    if (name == u"raise") {
        if (a.empty()) Throw(kErrWrongArgs);
        const auto number = static_cast<std::int32_t>(ToLong(a[0]));
        if (number == 0) Throw(kErrInvalidCall);
        VbError e;
        e.number = number;
        e.source = a.size() > 1 && a[1].kind != Kind::Empty ? ToStr(a[1]) : std::u16string(m_context.Sources().runtime);
        e.description = a.size() > 2 && a[2].kind != Kind::Empty ? ToStr(a[2])
                        : number > 0 && number < 65536 ? TextOf(number)
                                                       : std::u16string();
        e.scode = number > 0 && number < 65536 ? ScodeOf(number) : static_cast<HRESULT>(number);
        throw e;
    }
    Throw(kErrNoSuchMember);
}

Value CVBLanguage::CallProc(const Proc& proc, const std::vector<std::unique_ptr<Expr>>& args)
{
    if (args.size() != proc.params.size()) Throw(kErrWrongArgs);
    if (m_frames.size() >= kMaxCallDepth) Throw(kErrOutOfStack);
    CheckStop();
    Frame frame;
    frame.proc = &proc;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const auto& [name, byRef] = proc.params[k];
        if (!args[k]) Throw(kErrWrongArgs);
        if (byRef && args[k]->kind == EK::Name && !args[k]->parenthesised) {
            Cell* cell = Lookup(args[k]->op);
            if (!cell && !m_optionExplicit && !IsKnownName(args[k]->op)) {
                Declare(args[k]->op);
                cell = Lookup(args[k]->op);
            }
            if (cell) {
                frame.locals[name] = *cell;
                continue;
            }
        }
        frame.locals[name] = std::make_shared<Value>(Eval(*args[k]));
    }
    Cell result = std::make_shared<Value>();
    if (proc.isFunction) frame.locals[proc.name] = result;
    const ULONG callerLine = m_line;
    m_frames.push_back(&frame);
    struct Pop {
        std::vector<Frame*>& frames;
        ~Pop() { frames.pop_back(); }
    } pop{m_frames};
    Exec(proc.body);
    m_line = callerLine;
    return *result;
}

Value CVBLanguage::Eval(const Expr& e)
{
    switch (e.kind) {
    case EK::Const: return e.value;
    case EK::Name: return EvalName(e, nullptr, false);
    case EK::Member: return EvalMember(e, nullptr, MemberAccess::Call, nullptr);
    case EK::Call:
        if (e.left->kind == EK::Member) return EvalMember(*e.left, &e.args, MemberAccess::Call, nullptr);
        if (e.left->kind == EK::Name) return EvalName(*e.left, &e.args, true);
        {
            Value target = Eval(*e.left);
            if (target.kind == Kind::Array) return Index(target, e.args);
            if (target.kind != Kind::Object || !target.obj) Throw(kErrTypeMismatch);
            Value result;
            if (FAILED(InvokeHost(target.obj.Get(), u"", MemberAccess::Call, &e.args, nullptr, result)))
                Throw(kErrNoSuchMember);
            return result;
        }
    case EK::Unary: {
        Value v = Eval(*e.left);
        if (v.kind == Kind::Null) return v;
        if (e.op == u"not") {
            if (v.kind == Kind::Bool) return Value::Bool(v.i == 0);
            const Value c = Coerce(v);
            return Promote(~ToLong(c), IsIntegral(c.kind) ? c.kind : Kind::Long, Kind::Integer);
        }
        if (e.op == u"+") return v;
        const Value c = Coerce(v);
        if (IsIntegral(c.kind)) return Promote(-c.i, c.kind == Kind::Bool ? Kind::Integer : c.kind, Kind::Integer);
        Value out = Value::Dbl(-ToDbl(c));
        out.kind = c.kind == Kind::Date ? Kind::Date : Kind::Double;
        return out;
    }
    case EK::Binary: {
        const Value a = Eval(*e.left);
        const Value b = Eval(*e.right);
        if (e.op == u"=" || e.op == u"<>" || e.op == u"<" || e.op == u">" || e.op == u"<=" || e.op == u">=" ||
            e.op == u"is")
            return Compare(e.op, a, b);
        return Arith(e.op, a, b);
    }
    }
    Throw(kErrNotSupported);
}

void CVBLanguage::Assign(const Expr& target, Value value, bool isSet)
{
    if (isSet) {
        if (value.kind != Kind::Object) Throw(kErrObjectRequired);
    } else if (value.kind == Kind::Object) {
        if (!value.obj) Throw(kErrObjectRequired);
        // Without Set an object gives its default value.
        Value def;
        if (FAILED(InvokeHost(value.obj.Get(), u"", MemberAccess::Call, nullptr, nullptr, def))) Throw(kErrWrongArgs);
        value = def;
    }
    if (value.kind == Kind::Array) {
        // Arrays are values: the variable gets its own copy.
        Value copy = MakeArray(value.arr->items.size());
        copy.arr->items = value.arr->items;
        value = copy;
    }
    if (target.kind == EK::Name) {
        if (m_constants.count(target.op)) Throw(501 /* Illegal assignment */, u"Illegal assignment: '" + target.raw + u"'");
        Cell* cell = Lookup(target.op);
        if (!cell) {
            if (m_optionExplicit) Throw(kErrUndefined, u"Variable is undefined: '" + target.raw + u"'");
            Cell fresh = Declare(target.op);
            *fresh = std::move(value);
            return;
        }
        **cell = std::move(value);
        return;
    }
    if (target.kind == EK::Member) {
        EvalMember(target, nullptr, isSet ? MemberAccess::PutRef : MemberAccess::Put, &value);
        return;
    }
    if (target.kind == EK::Call && target.left->kind == EK::Name) {
        Cell* cell = Lookup(target.left->op);
        if (cell && (*cell)->kind == Kind::Array) {
            if (target.args.size() != 1 || !target.args[0]) Throw(kErrSubscript);
            const std::int64_t k = ToLong(Eval(*target.args[0]));
            if (k < 0 || static_cast<std::size_t>(k) >= (*cell)->arr->items.size()) Throw(kErrSubscript);
            (*cell)->arr->items[static_cast<std::size_t>(k)] = std::move(value);
            return;
        }
    }
    if (target.kind == EK::Call && target.left->kind == EK::Member) {
        EvalMember(*target.left, &target.args, isSet ? MemberAccess::PutRef : MemberAccess::Put, &value);
        return;
    }
    Throw(kErrTypeMismatch);
}

void CVBLanguage::DimArray(Cell cell, const DimItem& item, bool redim, bool preserve)
{
    if (item.bounds.size() > 1) Throw(kErrNotSupported, u"not supported: arrays of more than one dimension");
    if (item.bounds.empty()) {
        if (redim) Throw(kErrSubscript);
        *cell = MakeArray(0);
        return;
    }
    const std::int64_t upper = ToLong(Eval(*item.bounds[0]));
    if (upper < -1) Throw(kErrSubscript);
    Value array = MakeArray(static_cast<std::size_t>(upper + 1));
    if (preserve && cell->kind == Kind::Array) {
        const auto& old = cell->arr->items;
        for (std::size_t k = 0; k < std::min(old.size(), array.arr->items.size()); ++k) array.arr->items[k] = old[k];
    }
    *cell = std::move(array);
}

Flow CVBLanguage::Exec(const Block& block)
{
    for (const auto& s : block) {
        try {
            const Flow flow = ExecOne(*s);
            if (flow != Flow::Normal) return flow;
        } catch (VbError& e) {
            Frame* frame = m_frames.back();
            if (!frame->resumeNext) throw;
            m_err.number = e.number;
            m_err.description = e.description;
            m_err.source = e.source.empty() ? std::u16string(m_context.Sources().runtime) : e.source;
        }
    }
    return Flow::Normal;
}

Flow CVBLanguage::ExecOne(const Stmt& s)
{
    Check(s.line);
    switch (s.kind) {
    case SK::OptionExplicit: return Flow::Normal;
    case SK::Dim:
    case SK::ReDim:
        for (const DimItem& item : s.dims) {
            Cell cell = s.kind == SK::ReDim && Lookup(item.name) ? *Lookup(item.name) : Declare(item.name);
            if (item.isArray) DimArray(cell, item, s.kind == SK::ReDim, s.preserve);
        }
        return Flow::Normal;
    case SK::Const: {
        Cell cell = Declare(s.name);
        *cell = Eval(*s.value);
        m_constants[s.name] = true;
        return Flow::Normal;
    }
    case SK::Assign: Assign(*s.target, Eval(*s.value), false); return Flow::Normal;
    case SK::Set: Assign(*s.target, Eval(*s.value), true); return Flow::Normal;
    case SK::CallStmt: {
        const Expr& t = *s.target;
        static const std::vector<std::unique_ptr<Expr>> none;
        if (t.kind == EK::Name) EvalName(t, &none, true);
        else if (t.kind == EK::Member) EvalMember(t, &none, MemberAccess::Call, nullptr);
        else if (t.kind == EK::Call && t.left->kind == EK::Member) EvalMember(*t.left, &t.args, MemberAccess::Call, nullptr);
        else if (t.kind == EK::Call && t.left->kind == EK::Name) EvalName(*t.left, &t.args, true);
        else Eval(t);
        return Flow::Normal;
    }
    case SK::If:
        for (std::size_t k = 0; k < s.conds.size(); ++k) {
            const Value c = Eval(*s.conds[k]);
            if (c.kind != Kind::Null && ToBool(c)) return Exec(s.blocks[k]);
        }
        if (s.hasElse) return Exec(s.blocks.back());
        return Flow::Normal;
    case SK::Select: {
        const Value tested = Eval(*s.conds[0]);
        for (std::size_t k = 0; k < s.cases.size(); ++k) {
            if (s.cases[k].empty()) return Exec(s.blocks[k]);
            for (const auto& v : s.cases[k]) {
                const Value r = Compare(u"=", tested, Eval(*v));
                if (r.kind == Kind::Bool && r.i != 0) return Exec(s.blocks[k]);
            }
        }
        return Flow::Normal;
    }
    case SK::For: {
        const Value from = Eval(*s.value);
        const double to = ToDbl(Eval(*s.to));
        const Value stepValue = s.step ? Eval(*s.step) : Value::Int(1);
        const double step = ToDbl(stepValue);
        Cell var = Lookup(s.name) ? *Lookup(s.name) : (m_optionExplicit ? (Throw(kErrUndefined), Cell()) : Declare(s.name));
        *var = Coerce(from);
        for (;;) {
            const double at = ToDbl(*var);
            if (step >= 0 ? at > to : at < to) break;
            const Flow flow = Exec(s.body);
            if (flow == Flow::ExitFor) break;
            if (flow != Flow::Normal) return flow;
            CheckStop();
            *var = Arith(u"+", *var, Coerce(stepValue));
        }
        return Flow::Normal;
    }
    case SK::ForEach: {
        const Value over = Eval(*s.value);
        if (over.kind != Kind::Array) Throw(kErrNotSupported, u"not supported: For Each over anything but an array");
        Cell var = Lookup(s.name) ? *Lookup(s.name) : Declare(s.name);
        const std::shared_ptr<ArrBox> items = over.arr;
        for (std::size_t k = 0; k < items->items.size(); ++k) {
            *var = items->items[k];
            const Flow flow = Exec(s.body);
            if (flow == Flow::ExitFor) break;
            if (flow != Flow::Normal) return flow;
            CheckStop();
        }
        return Flow::Normal;
    }
    case SK::Do:
    case SK::While:
        for (;;) {
            auto holds = [&] {
                const Value c = Eval(*s.cond);
                const bool b = c.kind != Kind::Null && ToBool(c);
                return s.until ? !b : b;
            };
            if (s.cond && !s.condAtEnd && !holds()) break;
            const Flow flow = Exec(s.body);
            if (flow == Flow::ExitDo && s.kind == SK::Do) break;
            if (flow != Flow::Normal) return flow;
            CheckStop();
            if (s.cond && s.condAtEnd && !holds()) break;
        }
        return Flow::Normal;
    case SK::Exit:
        if (s.name == u"do") return Flow::ExitDo;
        if (s.name == u"for") return Flow::ExitFor;
        if (m_frames.back()->proc == nullptr ||
            m_frames.back()->proc->isFunction != (s.name == u"function"))
            Throw(kErrSyntax);
        return Flow::ExitProc;
    case SK::OnErrorResume:
        m_frames.back()->resumeNext = true;
        return Flow::Normal;
    case SK::OnErrorGoto0:
        m_frames.back()->resumeNext = false;
        m_err = ErrState{};
        return Flow::Normal;
    case SK::NotSupported: Throw(kErrNotSupported);
    }
    return Flow::Normal;
}

// ---- compile and run ---------------------------------------------------------------

std::optional<ScriptError> CVBLanguage::Compile(std::u16string_view text, ULONG startLine)
{
    try {
        std::vector<std::unique_ptr<Proc>> procs;
        PendingBlock block;
        block.statements = ParseProgram(Lex(text, startLine), procs);
        for (const auto& p : procs)
            if (FindProc(m_procs, p->name)) throw CompileError{kErrNameRedefined, p->line, 0};
        for (const auto& s : block.statements)
            if (s->kind == SK::OptionExplicit) block.optionExplicit = true;
        for (auto& p : procs) m_procs.push_back(std::move(p));
        m_blocks.push_back(std::move(block));
    } catch (const CompileError& e) {
        return ScriptError{ScodeOf(e.number), std::u16string(m_context.Sources().compilation), TextOf(e.number), e.line,
                           e.column};
    }
    return std::nullopt;
}

std::optional<ScriptError> CVBLanguage::RunPending()
{
    while (m_nextToRun < m_blocks.size()) {
        const PendingBlock& block = m_blocks[m_nextToRun++];
        m_optionExplicit = m_optionExplicit || block.optionExplicit;
        Frame global;
        m_frames.clear();
        m_frames.push_back(&global);
        try {
            Exec(block.statements);
        } catch (const VbError& e) {
            m_frames.clear();
            if (m_context.MustStop()) return m_context.StopError(m_line);
            ScriptError error;
            error.scode = FAILED(e.scode) ? e.scode : E_FAIL;
            error.source = e.source.empty() ? std::u16string(m_context.Sources().runtime) : e.source;
            error.description = e.description.empty() ? SystemMessageText(static_cast<std::uint32_t>(error.scode))
                                                      : e.description;
            error.line = m_line;
            return error;
        } catch (const StopSignal&) {
            m_frames.clear();
            return m_context.StopError(m_line);
        } catch (const BudgetSignal&) {
            m_frames.clear();
            return ScriptError{E_ABORT, std::u16string(kScriptExecutionSource), u"The script used up its steps", m_line, 0};
        }
        m_frames.clear();
    }
    return std::nullopt;
}

} // namespace plat::vbscript

namespace plat {

std::unique_ptr<CScriptLanguage> MakeVBScriptLanguage(CScriptContext& context, std::uint64_t stepBudget)
{
    return std::make_unique<vbscript::CVBLanguage>(context, stepBudget);
}

} // namespace plat
