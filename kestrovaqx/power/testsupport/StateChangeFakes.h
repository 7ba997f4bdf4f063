#pragma once
// Bases for the tests' fakes of the service's state-change objects: every method
// answers E_NOTIMPL until a fake overrides it.
#include "kestrovaqx/power/StateChangeInterfaces.h"

class CFakeStateChangeInstanceBase : public CUnknownImpl<IStateChangeInstance> {
public:
    HRESULT get_NewState(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT put_NewState(std::int32_t) override { return E_NOTIMPL; }
    HRESULT get_Id(GUID*) override { return E_NOTIMPL; }
    HRESULT get_Timestamp(FILETIME*) override { return E_NOTIMPL; }
    HRESULT put_Timestamp(const FILETIME*) override { return E_NOTIMPL; }
    HRESULT get_Vetoed(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_Vetoed(VARIANT_BOOL) override { return E_NOTIMPL; }
};

class CFakeStateChangeScriptBase : public CUnknownImpl<IStateChangeScript> {
public:
    HRESULT get_Text(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_Text(const BSTR&) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_Name(const BSTR&) override { return E_NOTIMPL; }
    HRESULT get_ScriptLang(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT put_ScriptLang(std::int32_t) override { return E_NOTIMPL; }
};
