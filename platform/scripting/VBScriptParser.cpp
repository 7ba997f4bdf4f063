#include "platform/scripting/VBScriptParser.h"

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

} // namespace

Block ParseProgram(std::vector<Token> tokens, std::vector<std::unique_ptr<Proc>>& procs)
{
    return Parser(std::move(tokens), procs).ParseProgram();
}

} // namespace plat::vbscript
