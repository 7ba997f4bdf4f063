#pragma once
// The VBScript lexer: source text into tokens, with their lines and columns.
#include <string_view>
#include <vector>

#include "platform/scripting/VBScriptInternal.h"

namespace plat::vbscript {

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

// Raises CompileError for text that is no token.
std::vector<Token> Lex(std::u16string_view src, ULONG startLine);

} // namespace plat::vbscript
