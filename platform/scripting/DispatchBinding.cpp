#include "platform/scripting/DispatchBinding.h"

#include <new>

#include "platform/com/ClassTable.h"
#include "platform/com/ErrorInfo.h"

namespace plat {

namespace {

// The code the script sees for an EXCEPINFO: its scode, or the object's own error
// number in the control facility (as wCode errors are numbered).
HRESULT CodeOf(const EXCEPINFO& info)
{
    if (info.scode != S_OK) return info.scode;
    if (info.wCode != 0) return MAKE_HRESULT(SEVERITY_ERROR, 0x0A, info.wCode);
    return DISP_E_EXCEPTION;
}

HostError Described(HRESULT hr, std::u16string source, std::u16string description)
{
    HostError error;
    error.hr = hr;
    error.source = std::move(source);
    error.description = description.empty() ? SystemMessageText(static_cast<std::uint32_t>(hr)) : std::move(description);
    return error;
}

// The result as a script sees it: read through a reference, an interface as its
// IDispatch (null stays null).
HRESULT Normalise(VARIANT& value)
{
    if (value.IsByRef()) {
        VARIANT plain;
        if (HRESULT hr = VariantCopyInd(&plain, &value); FAILED(hr)) return hr;
        value = std::move(plain);
    }
    if (value.Type() == VT_UNKNOWN || value.Type() == VT_DISPATCH) {
        IUnknown* unknown = value.UnknownVal();
        if (unknown == nullptr) {
            value = VARIANT::FromDispatch(nullptr);
            return S_OK;
        }
        CComPtr<IDispatch> dispatch;
        if (SUCCEEDED(unknown->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid())))
            value = VARIANT::FromDispatch(CComPtr<IUnknown>(dispatch));
        else
            value = VARIANT::FromUnknown(CComPtr<IUnknown>(unknown));
    }
    return S_OK;
}

WORD FlagsOf(MemberAccess access)
{
    switch (access) {
    case MemberAccess::Call: return DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    case MemberAccess::Get: return DISPATCH_PROPERTYGET;
    case MemberAccess::Put: return DISPATCH_PROPERTYPUT;
    case MemberAccess::PutRef: return DISPATCH_PROPERTYPUTREF;
    }
    return DISPATCH_METHOD;
}

} // namespace

HostError DescribeFailure(IUnknown* object, REFIID iid, HRESULT hr)
{
    CComPtr<ISupportErrorInfo> support;
    CComPtr<IErrorInfo> info;
    if (object != nullptr && SUCCEEDED(object->QueryInterface(ISupportErrorInfo::kIID, support.ReceiveVoid())) &&
        support->InterfaceSupportsErrorInfo(iid) == S_OK && GetErrorInfo(0, info.Receive()) == S_OK && info) {
        BSTR source, description;
        info->GetSource(&source);
        info->GetDescription(&description);
        return Described(hr, source.Str(), description.Str());
    }
    return Described(hr, {}, {});
}

HRESULT InvokeMember(IDispatch* object, std::u16string_view name, MemberAccess access, const std::vector<VARIANT>& args,
                     VARIANT* result, HostError& error)
{
    try {
        if (object == nullptr) {
            error = Described(E_POINTER, {}, {});
            return error.hr;
        }
        const std::u16string member(name);
        const char16_t* names[] = {member.c_str()};
        DISPID id = DISPID_UNKNOWN;
        if (HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id); FAILED(hr)) {
            error = Described(hr, {}, {});
            return hr;
        }

        // rgvarg holds the arguments last first.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID putId = DISPID_PROPERTYPUT;
        DISPPARAMS params;
        params.rgvarg = reversed.empty() ? nullptr : reversed.data();
        params.cArgs = static_cast<UINT>(reversed.size());
        const bool put = access == MemberAccess::Put || access == MemberAccess::PutRef;
        if (put && !reversed.empty()) {
            params.rgdispidNamedArgs = &putId;
            params.cNamedArgs = 1;
        }

        VARIANT value;
        EXCEPINFO info;
        UINT argErr = 0;
        // Error information left from before belongs to someone else's failure.
        SetErrorInfo(0, nullptr);
        HRESULT hr = object->Invoke(id, IID_NULL, 0, FlagsOf(access), &params, &value, &info, &argErr);
        if (hr == DISP_E_EXCEPTION) {
            const HRESULT code = CodeOf(info);
            error = Described(code, info.bstrSource.Str(), info.bstrDescription.Str());
            return code;
        }
        if (FAILED(hr)) {
            error = DescribeFailure(object, IID_IDispatch, hr);
            return hr;
        }
        if (result != nullptr) {
            if (HRESULT normalised = Normalise(value); FAILED(normalised)) {
                error = Described(normalised, {}, {});
                return normalised;
            }
            *result = std::move(value);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        error = HostError{E_OUTOFMEMORY, {}, {}};
        return E_OUTOFMEMORY;
    }
}

HRESULT CreateObjectByProgID(std::u16string_view progId, CComPtr<IDispatch>& out, HostError& error)
{
    try {
        CLSID clsid;
        HRESULT hr = CLSIDFromProgID(progId, &clsid);
        if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, CLSCTX_ALL, out);
        if (FAILED(hr)) {
            out = nullptr;
            error = Described(hr, {}, {});
        }
        return hr;
    } catch (const std::bad_alloc&) {
        error = HostError{E_OUTOFMEMORY, {}, {}};
        return E_OUTOFMEMORY;
    }
}

} // namespace plat
