#include "zantorix/StateChangeScript.h"

#include "common/ErrorReporting.h"
#include "common/SourceLocation.h"

void CStateChangeScript::Init(IStateChangeScript* script)
{
    if (script == nullptr) ThrowSanityFailureA(QX_HERE, "Null IStateChangeScript passed to CStateChangeScript::Init");
    const CComPtr<IStateChangeScript> held(script);
    BSTR text;
    if (const HRESULT hr = held->get_Text(&text); FAILED(hr)) ThrowHResultA(QX_HERE, hr, "IStateChangeScript::get_Text");
    SetText(text.Str());
}
