#pragma once
// What every stage of the VBScript interpreter shares: its error numbers and the
// signals that unwind a run, and the values scripts compute with (strings and
// arrays charged against the engine's memory cap while they live).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Text.h"
#include "platform/scripting/ScriptEngine.h"

namespace plat::vbscript {

// ---- errors ------------------------------------------------------------------------

// VBScript's own error numbers.
enum : int {
    kErrInvalidCall = 5,
    kErrOverflow = 6,
    kErrSubscript = 9,
    kErrDivByZero = 11,
    kErrTypeMismatch = 13,
    kErrOutOfStack = 28,
    kErrInvalidNull = 94,
    kErrObjectRequired = 424,
    kErrNoSuchMember = 438,
    kErrNotSupported = 445,
    kErrWrongArgs = 450,
    kErrUndefined = 500,
    kErrNameRedefined = 1041,
    kErrSyntax = 1002,
    kErrExpectedStatement = 1024,
    kErrExpectedEnd = 1025,
};

inline std::u16string TextOf(int number)
{
    switch (number) {
    case kErrInvalidCall: return u"Invalid procedure call or argument";
    case kErrOverflow: return u"Overflow";
    case kErrSubscript: return u"Subscript out of range";
    case kErrDivByZero: return u"Division by zero";
    case kErrTypeMismatch: return u"Type mismatch";
    case kErrOutOfStack: return u"Out of stack space";
    case kErrInvalidNull: return u"Invalid use of Null";
    case kErrObjectRequired: return u"Object required";
    case kErrNoSuchMember: return u"Object doesn't support this property or method";
    case kErrNotSupported: return u"not supported";
    case kErrWrongArgs: return u"Wrong number of arguments or invalid property assignment";
    case kErrUndefined: return u"Variable is undefined";
    case kErrNameRedefined: return u"Name redefined";
    case kErrSyntax: return u"Syntax error";
    case 501: return u"Illegal assignment";
    case 1010: return u"Expected identifier";
    case 1011: return u"Expected expression";
    case 1032: return u"Invalid character";
    case 1033: return u"Unterminated string constant";
    case kErrExpectedStatement: return u"Expected statement";
    case kErrExpectedEnd: return u"Expected end of statement";
    default: return u"Unknown runtime error";
    }
}

inline HRESULT ScodeOf(int number) { return static_cast<HRESULT>(0x800A0000u | static_cast<std::uint32_t>(number & 0xFFFF)); }

// A run-time error as Err holds it: number is VBScript's number, or a host's HRESULT.
struct VbError {
    std::int32_t number = 0;
    std::u16string source;
    std::u16string description;
    HRESULT scode = E_FAIL;
};

inline VbError MakeError(int number, std::u16string description = {})
{
    VbError e;
    e.number = number;
    e.description = description.empty() ? TextOf(number) : std::move(description);
    e.scode = ScodeOf(number);
    return e;
}

[[noreturn]] inline void Throw(int number, std::u16string description = {}) { throw MakeError(number, std::move(description)); }

// Thrown when the script has to stop (interrupt, deadline, memory cap): no handler
// of the script sees it.
struct StopSignal {};
// Thrown when a script has used up the steps it was given.
struct BudgetSignal {};

struct CompileError {
    int number;
    ULONG line;
    LONG column;
};

inline std::u16string Lower(std::u16string_view s)
{
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// ---- values ------------------------------------------------------------------------

class CVBLanguage;

// Strings and arrays are boxes charged against the memory cap while they live.
struct Charge {
    CScriptContext* context = nullptr;
    std::size_t bytes = 0;
    Charge() = default;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge()
    {
        if (context) context->Unreserve(bytes);
    }
};

struct Value;
struct StrBox {
    std::u16string text;
    Charge charge;
};
struct ArrBox {
    std::vector<Value> items;
    Charge charge;
};

enum class Kind : std::uint8_t { Empty, Null, Bool, Integer, Long, Double, Date, String, Object, Array };

struct Value {
    Kind kind = Kind::Empty;
    std::int64_t i = 0; // Bool, Integer, Long
    double d = 0;       // Double, Date
    std::shared_ptr<const StrBox> str;
    CComPtr<IDispatch> obj; // Object (null for Nothing)
    std::shared_ptr<ArrBox> arr;

    static Value Null()
    {
        Value v;
        v.kind = Kind::Null;
        return v;
    }
    static Value Bool(bool b)
    {
        Value v;
        v.kind = Kind::Bool;
        v.i = b ? -1 : 0;
        return v;
    }
    static Value Int(std::int64_t n)
    {
        Value v;
        if (n >= -32768 && n <= 32767) {
            v.kind = Kind::Integer;
            v.i = n;
        } else if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
            v.kind = Kind::Long;
            v.i = n;
        } else {
            v.kind = Kind::Double;
            v.d = static_cast<double>(n);
        }
        return v;
    }
    static Value Long(std::int64_t n)
    {
        Value v = Int(n);
        if (v.kind == Kind::Integer) v.kind = Kind::Long;
        return v;
    }
    static Value Dbl(double x)
    {
        Value v;
        v.kind = Kind::Double;
        v.d = x;
        return v;
    }
    static Value Object(CComPtr<IDispatch> o)
    {
        Value v;
        v.kind = Kind::Object;
        v.obj = std::move(o);
        return v;
    }
    bool IsNumeric() const
    {
        return kind == Kind::Bool || kind == Kind::Integer || kind == Kind::Long || kind == Kind::Double ||
               kind == Kind::Date;
    }
    std::u16string_view Text() const { return str ? std::u16string_view(str->text) : std::u16string_view(); }
};

} // namespace plat::vbscript
