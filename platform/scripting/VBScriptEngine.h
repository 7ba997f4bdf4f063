#pragma once
// The VBScript engine: a tree-walking interpreter of the subset glue scripts use (see
// the README), one per engine, with the engine's memory cap on its strings and arrays.
#include "platform/scripting/ScriptEngine.h"

namespace plat {

inline constexpr ScriptErrorSources kVBScriptErrorSources{u"VBScript compilation error", u"VBScript runtime error"};

std::unique_ptr<CScriptLanguage> MakeVBScriptLanguage(CScriptContext& context);

class CVBScriptEngine final : public CScriptEngine {
public:
    CVBScriptEngine() : CScriptEngine(kVBScriptErrorSources, MakeVBScriptLanguage) {}
};

} // namespace plat
