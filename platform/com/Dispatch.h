#pragma once
// IDispatch: calls by member name, the way scripts reach an object.
//
// The caller maps names to DISPIDs (GetIDsOfNames, names compared without regard to
// case) and calls Invoke with a DISPPARAMS:
//   - rgvarg holds the arguments in reverse order: the last argument is rgvarg[0] and
//     the first is rgvarg[cArgs - 1];
//   - named arguments come first in rgvarg, rgdispidNamedArgs[i] naming rgvarg[i];
//     a property put (or putref) passes its new value as the one named argument
//     DISPID_PROPERTYPUT;
//   - an optional argument the caller leaves out is a VT_ERROR variant holding
//     DISP_E_PARAMNOTFOUND (MissingArgument);
//   - an argument the member may write back is VT_BYREF (Variant.h).
// A failure that the object reports itself comes back as DISP_E_EXCEPTION with the
// details in EXCEPINFO; for a bad argument *puArgErr is its index in rgvarg.
// DispatchImpl.h implements IDispatch from a table of members.
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"

using DISPID = LONG;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr IID IID_NULL = GUID_NULL;

struct DISPPARAMS {
    VARIANT* rgvarg = nullptr;
    DISPID* rgdispidNamedArgs = nullptr;
    UINT cArgs = 0;
    UINT cNamedArgs = 0;
};

// What went wrong in an Invoke that returned DISP_E_EXCEPTION: either wCode (an error
// number of the object's own) or scode (an HRESULT) is set, the other is 0.
struct EXCEPINFO {
    WORD wCode = 0;
    WORD wReserved = 0;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext = 0;
    SCODE scode = S_OK;
};

struct IDispatch : IUnknown {
    static constexpr IID kIID = MakeGuid("00020400-0000-0000-C000-000000000046");
    using Base = IUnknown;

    // rgszNames[0] names a member, any further names its parameters. Each DISPID is
    // set, DISPID_UNKNOWN for a name that is not known, and then the result is
    // DISP_E_UNKNOWNNAME. riid must be IID_NULL.
    virtual HRESULT GetIDsOfNames(REFIID riid, const char16_t* const* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    // wFlags: DISPATCH_METHOD and DISPATCH_PROPERTYGET may be set together (a script
    // cannot tell a call from a read). pVarResult, pExcepInfo and puArgErr may be null.
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};

inline constexpr IID IID_IDispatch = IDispatch::kIID;

namespace plat {

// The value that stands for an optional argument left out.
inline VARIANT MissingArgument() { return VARIANT::FromError(DISP_E_PARAMNOTFOUND); }
inline bool IsMissingArgument(const VARIANT& v) noexcept
{
    return v.Type() == VT_ERROR && v.ErrorVal() == DISP_E_PARAMNOTFOUND;
}

} // namespace plat
