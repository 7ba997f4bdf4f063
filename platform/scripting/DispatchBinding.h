#pragma once
// How a script engine reaches host objects through IDispatch, the same for every
// language:
//   - members by name, without regard to case (the object's GetIDsOfNames decides);
//   - a call may be a method or a property get with arguments (a script cannot tell
//     them apart), a get may have arguments, a put passes its value last;
//   - arguments go in natural order as VARIANTs: an argument the script leaves out in
//     the middle is MissingArgument(), trailing ones are simply not passed (the object
//     fills its optional ones with DISP_E_PARAMNOTFOUND); a variable the object may
//     write back is VT_BYREF, pointing at the engine's storage;
//   - the result ([out, retval]) is read through a reference; an interface comes back
//     as VT_DISPATCH (null when the object gave none), VT_UNKNOWN only when it has no
//     IDispatch;
//   - S_FALSE and every other success count as success; a failure becomes a
//     HostError: the EXCEPINFO of DISP_E_EXCEPTION, else the object's error
//     information when it answers ISupportErrorInfo for IDispatch, else the system's
//     text for the code.
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Dispatch.h"

namespace plat {

enum class MemberAccess { Call, Get, Put, PutRef };

// A failure of a host call, as a script error describes it. source is empty when the
// object named none (the engine then uses its own run-time source).
struct HostError {
    HRESULT hr = S_OK;
    std::u16string source;
    std::u16string description;
};

// Calls the member; S_OK, or the failure with error filled in. result may be null.
HRESULT InvokeMember(IDispatch* object, std::u16string_view name, MemberAccess access, const std::vector<VARIANT>& args,
                     VARIANT* result, HostError& error);

// The description of a failure hr that object returned for a call through iid.
HostError DescribeFailure(IUnknown* object, REFIID iid, HRESULT hr);

// new ActiveXObject(progId) / CreateObject(progId): the class's IDispatch, made
// through CLSIDFromProgID and CoCreateInstance.
HRESULT CreateObjectByProgID(std::u16string_view progId, CComPtr<IDispatch>& out, HostError& error);

} // namespace plat
