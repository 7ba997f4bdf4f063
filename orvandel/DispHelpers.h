#pragma once
// The pieces the member tables of the library's classes share: reading the
// arguments a script passed and turning a method's result into what Invoke
// hands back.
#include "platform/com/DispatchImpl.h"

namespace orvandel::disp {

inline HRESULT Bstr(plat::CDispArgs& args, std::size_t i, BSTR& out)
{
    VARIANT v;
    if (const HRESULT hr = args.Get(i, VT_BSTR, v); FAILED(hr)) return hr;
    out = v.BstrVal();
    return S_OK;
}
inline HRESULT UI4(plat::CDispArgs& args, std::size_t i, ULONG& out)
{
    VARIANT v;
    if (const HRESULT hr = args.Get(i, VT_UI4, v); FAILED(hr)) return hr;
    out = static_cast<ULONG>(v.UIntVal());
    return S_OK;
}
inline HRESULT I4(plat::CDispArgs& args, std::size_t i, LONG& out)
{
    VARIANT v;
    if (const HRESULT hr = args.Get(i, VT_I4, v); FAILED(hr)) return hr;
    out = static_cast<LONG>(v.IntVal());
    return S_OK;
}
inline HRESULT Bool(plat::CDispArgs& args, std::size_t i, VARIANT_BOOL& out)
{
    VARIANT v;
    if (const HRESULT hr = args.Get(i, VT_BOOL, v); FAILED(hr)) return hr;
    out = v.BoolVal() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
// The argument as passed, read through a reference; an omitted optional one is
// the missing value.
inline HRESULT Any(plat::CDispArgs& args, std::size_t i, VARIANT& out)
{
    if (i >= args.Count()) {
        out = plat::MissingArgument();
        return S_OK;
    }
    return args.Get(i, VT_VARIANT, out);
}

inline plat::DispResult Result(HRESULT hr) { return hr; }
inline plat::DispResult Result(HRESULT hr, VARIANT value)
{
    if (FAILED(hr)) return hr;
    return value;
}
template <class I>
plat::DispResult Object(HRESULT hr, const CComPtr<I>& object)
{
    if (FAILED(hr)) return hr;
    return VARIANT::FromDispatch(CComPtr<IUnknown>(object.Get()));
}
inline VARIANT FromBool(VARIANT_BOOL b) { return VARIANT::FromBool(b != VARIANT_FALSE); }

} // namespace orvandel::disp
