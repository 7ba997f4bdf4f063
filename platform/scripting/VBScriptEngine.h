#pragma once
// The VBScript engine: a tree-walking interpreter of the subset glue scripts use (see
// the README), one per engine, with the engine's memory cap on its strings and arrays.
#include "platform/scripting/ScriptEngine.h"

namespace plat {

inline constexpr ScriptErrorSources kVBScriptErrorSources{u"VBScript compilation error", u"VBScript runtime error"};

// stepBudget: the statements and loop turns a script may take before it stops with
// E_ABORT, source "Script Execution" (0: no limit; the fuzz target sets one).
std::unique_ptr<CScriptLanguage> MakeVBScriptLanguage(CScriptContext& context, std::uint64_t stepBudget = 0);

class CVBScriptEngine final : public CScriptEngine {
public:
    CVBScriptEngine()
        : CScriptEngine(kVBScriptErrorSources, [](CScriptContext& c) { return MakeVBScriptLanguage(c); })
    {
    }
};

} // namespace plat
