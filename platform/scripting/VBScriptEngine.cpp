#include "platform/scripting/VBScriptEngine.h"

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
#include "platform/scripting/DispatchBinding.h"

namespace plat {

namespace {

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

std::u16string TextOf(int number)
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

HRESULT ScodeOf(int number) { return static_cast<HRESULT>(0x800A0000u | static_cast<std::uint32_t>(number & 0xFFFF)); }

// A run-time error as Err holds it: number is VBScript's number, or a host's HRESULT.
struct VbError {
    std::int32_t number = 0;
    std::u16string source;
    std::u16string description;
    HRESULT scode = E_FAIL;
};

VbError MakeError(int number, std::u16string description = {})
{
    VbError e;
    e.number = number;
    e.description = description.empty() ? TextOf(number) : std::move(description);
    e.scode = ScodeOf(number);
    return e;
}

[[noreturn]] void Throw(int number, std::u16string description = {}) { throw MakeError(number, std::move(description)); }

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

std::u16string Lower(std::u16string_view s)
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

// ---- lexer -------------------------------------------------------------------------

enum class Tok : std::uint8_t { End, Newline, Ident, Number, String, Op };

struct Token {
    Tok type = Tok::End;
    std::u16string text; // identifiers in lower case; operators as written
    std::u16string raw;  // identifiers as written
    Value number;
    ULONG line = 0;
    LONG column = 0;
    bool colon = false; // a Newline written as ':'
};

bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9') || c == u'_'; }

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

// ---- tree --------------------------------------------------------------------------

enum class EK : std::uint8_t { Const, Name, Member, Call, Unary, Binary };

struct Expr {
    EK kind = EK::Const;
    std::u16string op;   // Unary/Binary: lower-case operator; Name/Member: lower-case name
    std::u16string raw;  // Member: name as written (for the host)
    Value value;         // Const
    std::unique_ptr<Expr> left, right; // Member: left = object; Call: left = target
    std::vector<std::unique_ptr<Expr>> args; // Call; a null entry is a left-out argument
    bool parenthesised = false;
    ULONG line = 0;
};

enum class SK : std::uint8_t {
    Dim, ReDim, Const, Assign, Set, CallStmt, If, Select, For, ForEach, Do, While, Exit, OnErrorResume,
    OnErrorGoto0, OptionExplicit, NotSupported
};

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

struct DimItem {
    std::u16string name;
    std::vector<std::unique_ptr<Expr>> bounds; // empty: a scalar; ReDim: the new upper bound
    bool isArray = false;
};

struct Stmt {
    SK kind = SK::CallStmt;
    ULONG line = 0;
    std::vector<DimItem> dims;                     // Dim, ReDim
    bool preserve = false;                         // ReDim Preserve
    std::u16string name;                           // Const, For, ForEach, Exit ("do", "for", "sub", "function")
    std::unique_ptr<Expr> target, value, to, step; // Assign/Set target, value; For from/to/step; Const value
    std::vector<std::unique_ptr<Expr>> conds;      // If: one per branch; Select: the tested value first
    std::vector<Block> blocks;                     // If branches (+ Else); Select cases (+ Else)
    std::vector<std::vector<std::unique_ptr<Expr>>> cases; // Select: each case's values (empty: Case Else)
    bool hasElse = false;
    std::unique_ptr<Expr> cond; // Do / While
    bool condAtEnd = false, until = false;
    Block body;
};

struct Proc {
    std::u16string name;
    bool isFunction = false;
    std::vector<std::pair<std::u16string, bool>> params; // name, by reference
    Block body;
    ULONG line = 0;
};

// ---- parser ------------------------------------------------------------------------

constexpr int kMaxNesting = 200;

class Parser {
public:
    Parser(std::vector<Token> tokens, std::vector<std::unique_ptr<Proc>>& procs)
        : m_t(std::move(tokens)), m_procs(procs)
    {
    }

    Block ParseProgram()
    {
        Block block;
        for (;;) {
            SkipNewlines();
            if (Peek().type == Tok::End) break;
            if (IsWord(u"sub") || IsWord(u"function") ||
                ((IsWord(u"public") || IsWord(u"private")) && (IsWordAt(1, u"sub") || IsWordAt(1, u"function")))) {
                ParseProc();
                continue;
            }
            block.push_back(ParseStatement());
        }
        return block;
    }

private:
    const Token& Peek(std::size_t ahead = 0) const { return m_t[std::min(m_pos + ahead, m_t.size() - 1)]; }
    const Token& Next() { return m_t[m_pos < m_t.size() - 1 ? m_pos++ : m_pos]; }
    bool IsWord(std::u16string_view w) const { return Peek().type == Tok::Ident && Peek().text == w; }
    bool IsWordAt(std::size_t ahead, std::u16string_view w) const
    {
        return Peek(ahead).type == Tok::Ident && Peek(ahead).text == w;
    }
    bool IsOp(std::u16string_view op) const { return Peek().type == Tok::Op && Peek().text == op; }
    [[noreturn]] void Fail(int number) const { throw CompileError{number, Peek().line, Peek().column}; }
    void ExpectWord(std::u16string_view w)
    {
        if (!IsWord(w)) Fail(kErrSyntax);
        Next();
    }
    void ExpectOp(std::u16string_view op)
    {
        if (!IsOp(op)) Fail(kErrSyntax);
        Next();
    }
    void SkipNewlines()
    {
        while (Peek().type == Tok::Newline) Next();
    }
    void EndOfStatement()
    {
        if (Peek().type != Tok::Newline && Peek().type != Tok::End) Fail(kErrExpectedEnd);
    }
    bool AtEndOfStatement() const { return Peek().type == Tok::Newline || Peek().type == Tok::End; }

    static bool IsReserved(std::u16string_view w)
    {
        static constexpr std::u16string_view kWords[] = {
            u"and", u"or", u"xor", u"not", u"mod", u"is", u"then", u"else", u"elseif", u"end", u"if", u"next",
            u"loop", u"wend", u"to", u"step", u"dim", u"redim", u"sub", u"function", u"call", u"set", u"const",
            u"for", u"do", u"while", u"until", u"exit", u"select", u"case", u"each", u"in", u"on", u"option"};
        return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
    }
    std::u16string Name()
    {
        if (Peek().type != Tok::Ident || IsReserved(Peek().text)) Fail(1010 /* Expected identifier */);
        return Next().text;
    }

    struct Depth {
        explicit Depth(Parser& p) : parser(p)
        {
            if (++parser.m_depth > kMaxNesting) parser.Fail(kErrOutOfStack);
        }
        ~Depth() { --parser.m_depth; }
        Parser& parser;
    };

    void ParseProc()
    {
        if (IsWord(u"public") || IsWord(u"private")) Next();
        auto proc = std::make_unique<Proc>();
        proc->line = Peek().line;
        proc->isFunction = Next().text == u"function";
        proc->name = Name();
        if (IsOp(u"(")) {
            Next();
            while (!IsOp(u")")) {
                bool byRef = true;
                if (IsWord(u"byval")) {
                    byRef = false;
                    Next();
                } else if (IsWord(u"byref")) {
                    Next();
                }
                proc->params.emplace_back(Name(), byRef);
                if (IsOp(u"(")) Fail(kErrNotSupported); // array parameters
                if (!IsOp(u",")) break;
                Next();
            }
            ExpectOp(u")");
        }
        EndOfStatement();
        const std::u16string_view end = proc->isFunction ? u"function" : u"sub";
        proc->body = ParseBlock([&] { return IsWord(u"end") && IsWordAt(1, end); });
        Next();
        Next();
        EndOfStatement();
        for (const auto& known : m_procs)
            if (known->name == proc->name) Fail(kErrNameRedefined);
        m_procs.push_back(std::move(proc));
    }

    template <typename Stop>
    Block ParseBlock(Stop stop)
    {
        Depth depth(*this);
        Block block;
        for (;;) {
            SkipNewlines();
            if (Peek().type == Tok::End) Fail(kErrSyntax);
            if (stop()) return block;
            if (IsWord(u"sub") || IsWord(u"function")) Fail(kErrSyntax);
            block.push_back(ParseStatement());
        }
    }

    std::unique_ptr<Stmt> ParseStatement()
    {
        Depth depth(*this);
        auto s = std::make_unique<Stmt>();
        s->line = Peek().line;
        if (Peek().type != Tok::Ident) Fail(kErrExpectedStatement);
        const std::u16string word = Peek().text;
        if (word == u"option") {
            Next();
            ExpectWord(u"explicit");
            s->kind = SK::OptionExplicit;
        } else if (word == u"dim" || word == u"redim" || word == u"public" || word == u"private") {
            Next();
            s->kind = word == u"redim" ? SK::ReDim : SK::Dim;
            if (s->kind == SK::ReDim && IsWord(u"preserve")) {
                Next();
                s->preserve = true;
            }
            for (;;) {
                DimItem item;
                item.name = Name();
                if (IsOp(u"(")) {
                    Next();
                    item.isArray = true;
                    while (!IsOp(u")")) {
                        item.bounds.push_back(ParseExpr());
                        if (!IsOp(u",")) break;
                        Next();
                    }
                    ExpectOp(u")");
                }
                if (s->kind == SK::ReDim && !item.isArray) Fail(kErrSyntax);
                s->dims.push_back(std::move(item));
                if (!IsOp(u",")) break;
                Next();
            }
        } else if (word == u"const") {
            Next();
            s->kind = SK::Const;
            s->name = Name();
            ExpectOp(u"=");
            s->value = ParseExpr();
        } else if (word == u"set") {
            Next();
            s->kind = SK::Set;
            s->target = ParsePostfix();
            ExpectOp(u"=");
            s->value = ParseExpr();
        } else if (word == u"call") {
            Next();
            s->kind = SK::CallStmt;
            s->target = ParsePostfix();
        } else if (word == u"if") {
            ParseIf(*s);
            return s;
        } else if (word == u"select") {
            ParseSelect(*s);
        } else if (word == u"for") {
            ParseFor(*s);
        } else if (word == u"do") {
            Next();
            s->kind = SK::Do;
            if (IsWord(u"while") || IsWord(u"until")) {
                s->until = Next().text == u"until";
                s->cond = ParseExpr();
            }
            EndOfStatement();
            s->body = ParseBlock([&] { return IsWord(u"loop"); });
            Next();
            if (IsWord(u"while") || IsWord(u"until")) {
                if (s->cond) Fail(kErrSyntax);
                s->until = Next().text == u"until";
                s->cond = ParseExpr();
                s->condAtEnd = true;
            }
        } else if (word == u"while") {
            Next();
            s->kind = SK::While;
            s->cond = ParseExpr();
            EndOfStatement();
            s->body = ParseBlock([&] { return IsWord(u"wend"); });
            Next();
        } else if (word == u"exit") {
            Next();
            s->kind = SK::Exit;
            if (!(IsWord(u"do") || IsWord(u"for") || IsWord(u"sub") || IsWord(u"function"))) Fail(kErrSyntax);
            s->name = Next().text;
        } else if (word == u"on") {
            Next();
            ExpectWord(u"error");
            if (IsWord(u"resume")) {
                Next();
                ExpectWord(u"next");
                s->kind = SK::OnErrorResume;
            } else {
                ExpectWord(u"goto");
                if (Peek().type != Tok::Number || Peek().number.i != 0 || Peek().number.kind != Kind::Integer)
                    Fail(kErrNotSupported);
                Next();
                s->kind = SK::OnErrorGoto0;
            }
        } else if (word == u"class" || word == u"with" || word == u"execute" || word == u"executeglobal" ||
                   word == u"randomize" || word == u"erase" || word == u"property" || word == u"goto") {
            // Outside the subset: refused when it runs, never skipped.
            s->kind = SK::NotSupported;
            while (!AtEndOfStatement()) Next();
            if (word == u"class" || word == u"with" || word == u"property") Fail(kErrNotSupported);
            return s;
        } else if (IsReserved(word)) {
            Fail(kErrExpectedStatement);
        } else {
            s->target = ParsePostfix();
            if (IsOp(u"=")) {
                Next();
                s->kind = SK::Assign;
                s->value = ParseExpr();
            } else {
                s->kind = SK::CallStmt;
                if (s->target->kind == EK::Call && s->target->args.size() == 1 && s->target->args[0] &&
                    AtEndOfStatement()) {
                    // "S (x)": the parentheses belong to the argument, which goes by value.
                    s->target->args[0]->parenthesised = true;
                }
                if (!AtEndOfStatement()) {
                    // A call without parentheses: obj.M a, , b
                    auto call = std::make_unique<Expr>();
                    call->kind = EK::Call;
                    call->line = s->line;
                    call->left = std::move(s->target);
                    ParseArgs(call->args, true);
                    s->target = std::move(call);
                }
            }
        }
        EndOfStatement();
        return s;
    }

    void ParseArgs(std::vector<std::unique_ptr<Expr>>& args, bool bare)
    {
        for (;;) {
            if (IsOp(u",")) {
                args.push_back(nullptr);
                Next();
                continue;
            }
            if (bare ? AtEndOfStatement() : IsOp(u")")) {
                if (!args.empty()) args.push_back(nullptr); // "f a," leaves the last one out
                return;
            }
            args.push_back(ParseExpr());
            if (!IsOp(u",")) return;
            Next();
            if (bare ? AtEndOfStatement() : IsOp(u")")) {
                args.push_back(nullptr);
                return;
            }
        }
    }

    void ParseIf(Stmt& s)
    {
        Next();
        s.kind = SK::If;
        s.conds.push_back(ParseExpr());
        ExpectWord(u"then");
        if (!AtEndOfStatement()) {
            // Single-line form: If c Then a : b Else c
            s.blocks.emplace_back(ParseLine());
            if (IsWord(u"else")) {
                Next();
                s.hasElse = true;
                s.blocks.emplace_back(ParseLine());
            }
            if (IsWord(u"end") && IsWordAt(1, u"if")) {
                Next();
                Next();
            }
            EndOfStatement();
            return;
        }
        auto branchEnd = [&] {
            return IsWord(u"elseif") || IsWord(u"else") || (IsWord(u"end") && IsWordAt(1, u"if"));
        };
        s.blocks.push_back(ParseBlock(branchEnd));
        for (;;) {
            if (IsWord(u"elseif")) {
                Next();
                s.conds.push_back(ParseExpr());
                ExpectWord(u"then");
                EndOfStatement();
                s.blocks.push_back(ParseBlock(branchEnd));
            } else if (IsWord(u"else")) {
                Next();
                s.hasElse = true;
                s.blocks.push_back(ParseBlock([&] { return IsWord(u"end") && IsWordAt(1, u"if"); }));
            } else {
                Next();
                Next();
                EndOfStatement();
                return;
            }
        }
    }

    // The statements of a single-line If branch, up to Else or the end of the line.
    Block ParseLine()
    {
        Block block;
        for (;;) {
            if (Peek().type == Tok::Newline && Peek().colon) {
                Next();
                continue;
            }
            if (AtEndOfStatement() || IsWord(u"else") || (IsWord(u"end") && IsWordAt(1, u"if"))) return block;
            if (IsWord(u"if")) Fail(kErrSyntax);
            block.push_back(ParseSimpleInLine());
        }
    }
    std::unique_ptr<Stmt> ParseSimpleInLine()
    {
        // A statement of a single-line If stops at Else as well as at the line's end.
        const std::size_t start = m_pos;
        std::size_t end = start;
        while (m_t[end].type != Tok::Newline && m_t[end].type != Tok::End &&
               !(m_t[end].type == Tok::Ident && m_t[end].text == u"else"))
            ++end;
        Token saved = m_t[end];
        Token stop = saved;
        stop.type = Tok::Newline;
        m_t[end] = stop;
        std::unique_ptr<Stmt> s;
        try {
            s = ParseStatement();
        } catch (...) {
            m_t[end] = saved;
            throw;
        }
        m_t[end] = saved;
        return s;
    }

    void ParseSelect(Stmt& s)
    {
        Next();
        ExpectWord(u"case");
        s.kind = SK::Select;
        s.conds.push_back(ParseExpr());
        EndOfStatement();
        SkipNewlines();
        auto caseEnd = [&] { return IsWord(u"case") || (IsWord(u"end") && IsWordAt(1, u"select")); };
        while (IsWord(u"case")) {
            Next();
            std::vector<std::unique_ptr<Expr>> values;
            if (IsWord(u"else")) {
                Next();
                s.hasElse = true;
            } else {
                if (IsWord(u"is")) Fail(kErrNotSupported);
                for (;;) {
                    values.push_back(ParseExpr());
                    if (IsWord(u"to")) Fail(kErrNotSupported);
                    if (!IsOp(u",")) break;
                    Next();
                }
            }
            s.cases.push_back(std::move(values));
            s.blocks.push_back(ParseBlock(caseEnd));
            if (s.hasElse && IsWord(u"case")) Fail(kErrSyntax);
        }
        if (!(IsWord(u"end") && IsWordAt(1, u"select"))) Fail(kErrSyntax);
        Next();
        Next();
    }

    void ParseFor(Stmt& s)
    {
        Next();
        if (IsWord(u"each")) {
            Next();
            s.kind = SK::ForEach;
            s.name = Name();
            ExpectWord(u"in");
            s.value = ParseExpr();
        } else {
            s.kind = SK::For;
            s.name = Name();
            ExpectOp(u"=");
            s.value = ParseExpr();
            ExpectWord(u"to");
            s.to = ParseExpr();
            if (IsWord(u"step")) {
                Next();
                s.step = ParseExpr();
            }
        }
        EndOfStatement();
        s.body = ParseBlock([&] { return IsWord(u"next"); });
        Next();
        if (Peek().type == Tok::Ident && Peek().text == s.name) Next();
    }

    // ---- expressions, lowest precedence first ----
    std::unique_ptr<Expr> Binary(std::u16string op, std::unique_ptr<Expr> l, std::unique_ptr<Expr> r, ULONG line)
    {
        auto e = std::make_unique<Expr>();
        e->kind = EK::Binary;
        e->op = std::move(op);
        e->left = std::move(l);
        e->right = std::move(r);
        e->line = line;
        return e;
    }
    template <typename Sub>
    std::unique_ptr<Expr> Level(std::initializer_list<std::u16string_view> ops, bool words, Sub sub)
    {
        auto left = sub();
        for (;;) {
            const Token& t = Peek();
            bool match = false;
            for (std::u16string_view op : ops)
                match = match || (t.type == (words ? Tok::Ident : Tok::Op) && t.text == op);
            if (!match) return left;
            std::u16string op = Next().text;
            left = Binary(std::move(op), std::move(left), sub(), t.line);
        }
    }
    std::unique_ptr<Expr> ParseExpr()
    {
        Depth depth(*this);
        return Level({u"xor"}, true, [&] {
            return Level({u"or"}, true, [&] { return Level({u"and"}, true, [&] { return ParseNot(); }); });
        });
    }
    std::unique_ptr<Expr> ParseNot()
    {
        if (IsWord(u"not")) {
            Depth depth(*this);
            const ULONG line = Next().line;
            auto e = std::make_unique<Expr>();
            e->kind = EK::Unary;
            e->op = u"not";
            e->left = ParseNot();
            e->line = line;
            return e;
        }
        return ParseCompare();
    }
    std::unique_ptr<Expr> ParseCompare()
    {
        auto left = ParseConcat();
        for (;;) {
            const Token& t = Peek();
            const bool cmp = (t.type == Tok::Op && (t.text == u"=" || t.text == u"<>" || t.text == u"<" ||
                                                    t.text == u">" || t.text == u"<=" || t.text == u">=")) ||
                             (t.type == Tok::Ident && t.text == u"is");
            if (!cmp) return left;
            std::u16string op = Next().text;
            left = Binary(std::move(op), std::move(left), ParseConcat(), t.line);
        }
    }
    std::unique_ptr<Expr> ParseConcat()
    {
        return Level({u"&"}, false, [&] {
            return Level({u"+", u"-"}, false, [&] {
                return Level({u"mod"}, true, [&] {
                    return Level({u"\\"}, false, [&] { return Level({u"*", u"/"}, false, [&] { return ParseUnary(); }); });
                });
            });
        });
    }
    std::unique_ptr<Expr> ParseUnary()
    {
        if (IsOp(u"-") || IsOp(u"+")) {
            Depth depth(*this);
            const Token& t = Next();
            auto e = std::make_unique<Expr>();
            e->kind = EK::Unary;
            e->op = t.text;
            e->line = t.line;
            e->left = ParseUnary();
            return e;
        }
        return ParsePower();
    }
    std::unique_ptr<Expr> ParsePower()
    {
        // ^ binds tighter than unary minus and runs left to right.
        auto left = ParsePrimary();
        while (IsOp(u"^")) {
            const ULONG line = Next().line;
            std::unique_ptr<Expr> right;
            if (IsOp(u"-") || IsOp(u"+")) {
                auto e = std::make_unique<Expr>();
                e->kind = EK::Unary;
                e->op = Next().text;
                e->line = line;
                e->left = ParsePrimary();
                right = std::move(e);
            } else {
                right = ParsePrimary();
            }
            left = Binary(u"^", std::move(left), std::move(right), line);
        }
        return left;
    }
    std::unique_ptr<Expr> ParsePrimary()
    {
        Depth depth(*this);
        const Token& t = Peek();
        auto e = std::make_unique<Expr>();
        e->line = t.line;
        if (t.type == Tok::Number) {
            e->value = Next().number;
            return e;
        }
        if (t.type == Tok::String) {
            auto box = std::make_shared<StrBox>();
            box->text = Next().text;
            e->value.kind = Kind::String;
            e->value.str = std::move(box);
            return e;
        }
        if (IsOp(u"(")) {
            Next();
            e = ParseExpr();
            e->parenthesised = true;
            ExpectOp(u")");
            return e;
        }
        if (t.type == Tok::Ident) {
            if (t.text == u"true" || t.text == u"false") {
                e->value = Value::Bool(Next().text == u"true");
                return e;
            }
            if (t.text == u"empty") {
                Next();
                return e;
            }
            if (t.text == u"null") {
                Next();
                e->value = Value::Null();
                return e;
            }
            if (t.text == u"nothing") {
                Next();
                e->value = Value::Object(nullptr);
                return e;
            }
            return ParsePostfix();
        }
        Fail(1011 /* Expected expression */);
    }
    std::unique_ptr<Expr> ParsePostfix()
    {
        auto e = std::make_unique<Expr>();
        e->line = Peek().line;
        e->kind = EK::Name;
        e->raw = Peek().raw;
        e->op = Name();
        for (;;) {
            if (IsOp(u".")) {
                Next();
                if (Peek().type != Tok::Ident) Fail(1010);
                auto m = std::make_unique<Expr>();
                m->kind = EK::Member;
                m->line = Peek().line;
                m->raw = Peek().raw;
                m->op = Next().text;
                m->left = std::move(e);
                e = std::move(m);
            } else if (IsOp(u"(")) {
                Depth depth(*this);
                Next();
                auto c = std::make_unique<Expr>();
                c->kind = EK::Call;
                c->line = e->line;
                c->left = std::move(e);
                ParseArgs(c->args, false);
                ExpectOp(u")");
                e = std::move(c);
            } else {
                return e;
            }
        }
    }

    std::vector<Token> m_t;
    std::size_t m_pos = 0;
    int m_depth = 0;
    std::vector<std::unique_ptr<Proc>>& m_procs;
};

// ---- the interpreter ---------------------------------------------------------------

const Proc* FindProc(const std::vector<std::unique_ptr<Proc>>& procs, const std::u16string& name)
{
    for (const auto& p : procs)
        if (p->name == name) return p.get();
    return nullptr;
}


using Cell = std::shared_ptr<Value>;

struct Frame {
    std::unordered_map<std::u16string, Cell> locals;
    bool resumeNext = false;
    const Proc* proc = nullptr;
};

enum class Flow : std::uint8_t { Normal, ExitDo, ExitFor, ExitProc };

constexpr int kMaxCallDepth = 200;

struct ErrState {
    std::int32_t number = 0;
    std::u16string source;
    std::u16string description;
};

class CVBLanguage final : public CScriptLanguage {
public:
    CVBLanguage(CScriptContext& context, std::uint64_t stepBudget) : m_context(context), m_stepBudget(stepBudget) {}
    ~CVBLanguage() override
    {
        // Values hold charges on the context and references on host objects: both go now.
        m_globals.clear();
        m_blocks.clear();
        m_procs.clear();
    }

    std::optional<ScriptError> Compile(std::u16string_view text, ULONG startLine) override;
    std::optional<ScriptError> RunPending() override;

private:
    struct PendingBlock {
        Block statements;
        bool optionExplicit = false;
    };

    // values
    Value MakeString(std::u16string text);
    Value MakeArray(std::size_t count);
    Value Concat(std::u16string_view x, std::u16string_view y);
    // A string box of that many characters, charged before anything is allocated.
    std::shared_ptr<StrBox> NewBox(std::size_t chars);
    bool IsKnownName(const std::u16string& name) const;
    void CheckStop()
    {
        if (m_context.MustStop()) throw StopSignal{};
        if (m_stepBudget != 0 && ++m_steps > m_stepBudget) throw BudgetSignal{};
    }
    std::u16string ToStr(const Value& v);
    double ToDbl(const Value& v);
    std::int64_t ToLong(const Value& v);
    bool ToBool(const Value& v);
    Value Coerce(const Value& v); // a string as the number it reads as, for arithmetic
    Value Arith(const std::u16string& op, const Value& a, const Value& b);
    Value Compare(const std::u16string& op, const Value& a, const Value& b);
    VARIANT ToVariant(const Value& v);
    Value FromVariant(const VARIANT& v);

    // evaluation
    void Check(ULONG line);
    Value Eval(const Expr& e);
    Value EvalName(const Expr& e, const std::vector<std::unique_ptr<Expr>>* args, bool call);
    Value EvalMember(const Expr& e, const std::vector<std::unique_ptr<Expr>>* args, MemberAccess access,
                     const Value* put);
    Cell* Lookup(const std::u16string& name);
    Cell Declare(const std::u16string& name);
    Value CallProc(const Proc& proc, const std::vector<std::unique_ptr<Expr>>& args);
    Value CallBuiltin(const std::u16string& name, const std::vector<std::unique_ptr<Expr>>& args, bool& found);
    Value ErrMember(const std::u16string& name, const std::vector<std::unique_ptr<Expr>>* args);
    Value Index(const Value& array, const std::vector<std::unique_ptr<Expr>>& args);
    void Assign(const Expr& target, Value value, bool isSet);
    void DimArray(Cell cell, const DimItem& item, bool redim, bool preserve);

    Flow Exec(const Block& block);
    Flow ExecOne(const Stmt& s);
    HRESULT InvokeHost(IDispatch* object, const std::u16string& name, MemberAccess access,
                       const std::vector<std::unique_ptr<Expr>>* args, const Value* put, Value& result);
    Value NowValue(int part);

    CScriptContext& m_context;
    const std::uint64_t m_stepBudget;
    std::uint64_t m_steps = 0;
    std::vector<std::unique_ptr<Proc>> m_procs;
    std::vector<PendingBlock> m_blocks;
    std::size_t m_nextToRun = 0;
    std::unordered_map<std::u16string, Cell> m_globals;
    std::unordered_map<std::u16string, bool> m_constants;
    std::vector<Frame*> m_frames;
    bool m_optionExplicit = false;
    ErrState m_err;
    ULONG m_line = 0;
};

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

// The dates VBScript knows: 1 January 100 to 31 December 9999.
bool IsDateInRange(double date) { return date >= -657434.0 && date < 2958466.0; }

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

bool IsIntegral(Kind k) { return k == Kind::Bool || k == Kind::Integer || k == Kind::Long; }

// The result of integral arithmetic in the wider of the two types, promoted on overflow.
Value Promote(std::int64_t n, Kind a, Kind b)
{
    const bool wantLong = a == Kind::Long || b == Kind::Long;
    Value v = Value::Int(n);
    if (wantLong && v.kind == Kind::Integer) v.kind = Kind::Long;
    return v;
}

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

// ---- compile and run ---------------------------------------------------------------

std::optional<ScriptError> CVBLanguage::Compile(std::u16string_view text, ULONG startLine)
{
    try {
        std::vector<std::unique_ptr<Proc>> procs;
        Parser parser(Lex(text, startLine), procs);
        PendingBlock block;
        block.statements = parser.ParseProgram();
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

} // namespace

std::unique_ptr<CScriptLanguage> MakeVBScriptLanguage(CScriptContext& context, std::uint64_t stepBudget)
{
    return std::make_unique<CVBLanguage>(context, stepBudget);
}

} // namespace plat
