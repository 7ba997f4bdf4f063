#include "platform/scripting/ScriptEngines.h"

#include <mutex>

#include "platform/com/ClassTable.h"
#include "platform/scripting/JScriptEngine.h"
#include "platform/scripting/VBScriptEngine.h"

namespace plat {

namespace {

HRESULT Register(REFCLSID clsid, IClassFactory* factory)
{
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClass(clsid, u"", factory, &cookie);
    return hr == CO_E_OBJISREG ? S_OK : hr;
}

} // namespace

HRESULT RegisterScriptEngines()
{
    static std::once_flag once;
    static HRESULT result = S_OK;
    std::call_once(once, [] {
        try {
            CComPtr<IClassFactory> jscript = MakeComObject<CClassFactory<CJScriptEngine>>();
            result = Register(CLSID_JScript, jscript.Get());
            if (SUCCEEDED(result)) {
                CComPtr<IClassFactory> vbscript = MakeComObject<CClassFactory<CVBScriptEngine>>();
                result = Register(CLSID_VBScript, vbscript.Get());
            }
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        }
    });
    return result;
}

} // namespace plat
