#pragma once
// The VBScript parser: tokens into the tree the evaluator walks (statements,
// expressions and the procedures a block declares).
#include <memory>
#include <string>
#include <vector>

#include "platform/scripting/VBScriptLexer.h"

namespace plat::vbscript {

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

// The statements of a block; its procedures are added to procs. Raises
// CompileError.
Block ParseProgram(std::vector<Token> tokens, std::vector<std::unique_ptr<Proc>>& procs);

} // namespace plat::vbscript
