#pragma once
// The JScript engine: ECMAScript on Duktape, one Duktape heap per engine (made by
// InitNew, destroyed by Close) with the engine's memory cap on everything it holds.
//
// What a script sees:
//   - each visible named item is a global; host objects are Proxies over IDispatch:
//     reading obj.Name is a property get, and when the member is a method (or a
//     property that wants arguments) the value is a function that calls it;
//     obj.Name = v is a property put (putref first for an object);
//   - values: undefined <-> VT_EMPTY, null <-> VT_NULL (a null interface reads as
//     null), booleans, numbers (VT_I4 when integral, else VT_R8), strings <-> BSTR,
//     host objects <-> VT_DISPATCH, Date <-> VT_DATE (the date taken as UTC), a
//     SAFEARRAY as an Array; anything else passed to a host is a type mismatch;
//   - new ActiveXObject(progId) creates a registered class through its ProgID;
//   - a failing host call throws an Error whose message and description are the
//     failure's description and whose number is its HRESULT; uncaught, it is
//     reported with the host's source (else "JScript runtime error") at the line of
//     the calling script;
//   - alert raises "not supported"; Duktape's own global is not there.
#include "platform/scripting/ScriptEngine.h"

namespace plat {

inline constexpr ScriptErrorSources kJScriptErrorSources{u"JScript compilation error", u"JScript runtime error"};

std::unique_ptr<CScriptLanguage> MakeJScriptLanguage(CScriptContext& context);

class CJScriptEngine final : public CScriptEngine {
public:
    CJScriptEngine() : CScriptEngine(kJScriptErrorSources, MakeJScriptLanguage) {}
};

} // namespace plat
