#pragma once
// COM error information: the description of the last failure of a COM method,
// kept per thread. A method sets it (SetErrorInfo) just before it returns a failing
// HRESULT; the caller takes it with GetErrorInfo, which also clears it.
#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"

struct IErrorInfo : IUnknown {
    static constexpr IID kIID = MakeGuid("1CF2B120-547D-101B-8E65-08002B2BD119");
    using Base = IUnknown;
    // The IID of the interface that failed.
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
    static constexpr IID kIID = MakeGuid("22F03340-547D-101B-8E65-08002B2BD119");
    using Base = IUnknown;
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(const BSTR& source) = 0;
    virtual HRESULT SetDescription(const BSTR& description) = 0;
    virtual HRESULT SetHelpFile(const BSTR& helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

// Answered by objects that set error information for an interface.
struct ISupportErrorInfo : IUnknown {
    static constexpr IID kIID = MakeGuid("DF0B3D60-548F-101B-8E65-08002B2BD119");
    using Base = IUnknown;
    // S_OK when the interface sets error information, else S_FALSE.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

namespace plat {

// A new, empty error object; it answers both ICreateErrorInfo and IErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Replaces the calling thread's error information (null clears it). reserved must be 0.
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
// Hands the thread's error information to the caller and clears it: S_OK, or
// S_FALSE with a null out pointer when there is none.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** out);
// Sets the calling thread's error information to a new error object naming the
// failed interface, the source and the description; the first failing call's result.
HRESULT SetThreadErrorInfo(REFGUID guid, const std::u16string& source, const std::u16string& description);

} // namespace plat
