#pragma once
// The WMI interfaces the system calls, in the subset it uses: the locator connects
// to a namespace, the services run WQL queries and store instances, the enumerator
// hands out class objects, and a class object reads and writes properties.
//
// The stand-in behind them (CimRepository.h) keeps its classes and instances in
// "$KESTROVA_ROOT/WMI/Repository.cim". Register its classes with RegisterWmiClasses()
// once COM is up; CLSID_WbemLocator then creates the locator.
#include "platform/com/Bstr.h"
#include "platform/com/ClassTable.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

using CIMTYPE = LONG;
enum CIMTYPE_ENUMERATION : LONG {
    CIM_ILLEGAL = 0xFFF,
    CIM_EMPTY = 0,
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_REAL32 = 4,
    CIM_REAL64 = 5,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    CIM_DATETIME = 101,
    CIM_REFERENCE = 102,
    CIM_CHAR16 = 103,
    CIM_OBJECT = 13,
    CIM_FLAG_ARRAY = 0x2000,
};

// Flags.
inline constexpr LONG WBEM_FLAG_CREATE_OR_UPDATE = 0;
inline constexpr LONG WBEM_FLAG_UPDATE_ONLY = 0x1;
inline constexpr LONG WBEM_FLAG_CREATE_ONLY = 0x2;
inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_FLAG_NONSYSTEM_ONLY = 0x40; // BeginEnumeration: no "__" properties
inline constexpr LONG WBEM_INFINITE = static_cast<LONG>(0xFFFFFFFFu);

// Results the enumerations give besides those of platform/base/WinError.h.
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_E_UNEXPECTED = static_cast<HRESULT>(0x8004101Du);

inline constexpr CLSID CLSID_WbemLocator = MakeGuid("4590F811-1D3A-11D0-891F-00AA004B2E24");

struct IWbemContext; // never used: every call passes null

struct IWbemClassObject : IUnknown {
    static constexpr IID kIID = MakeGuid("DC12A681-737F-11CF-884D-00AA004B2E24");
    using Base = IUnknown;
    // The value (VT_NULL for a NULL property) and the CIM type; WBEM_E_NOT_FOUND for
    // a property the object does not have. value, type and flavor may be null.
    virtual HRESULT Get(const char16_t* name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    // Writes a property of the object in memory: type 0 or the property's own type
    // (else WBEM_E_TYPE_MISMATCH); a null value or VT_NULL makes it NULL; the value is
    // converted to the property's type (WBEM_E_TYPE_MISMATCH when it cannot be).
    // System properties ("__CLASS") are WBEM_E_READ_ONLY.
    virtual HRESULT Put(const char16_t* name, LONG flags, const VARIANT* value, CIMTYPE type) = 0;
    // Walks the object's properties: BeginEnumeration (flags 0, or
    // WBEM_FLAG_NONSYSTEM_ONLY to leave out "__CLASS"), then Next until it answers
    // WBEM_S_NO_MORE_DATA, then EndEnumeration. Next before BeginEnumeration or
    // after EndEnumeration is WBEM_E_UNEXPECTED. Next's out pointers may be null;
    // it gives what Get gives for the property.
    virtual HRESULT BeginEnumeration(LONG flags) = 0;
    virtual HRESULT Next(LONG flags, BSTR* name, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    virtual HRESULT EndEnumeration() = 0;
};

struct IEnumWbemClassObject : IUnknown {
    static constexpr IID kIID = MakeGuid("027947E1-D731-11CE-A357-000000000001");
    using Base = IUnknown;
    // Up to count objects: WBEM_S_NO_ERROR when all count came, WBEM_S_FALSE when
    // fewer (the end), WBEM_S_TIMEDOUT with none when the time-out passed first (the
    // caller may ask again). A failure of the query shows here, at the first call.
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

struct IWbemServices : IUnknown {
    static constexpr IID kIID = MakeGuid("9556DC99-828C-11CF-A37E-00AA003240C7");
    using Base = IUnknown;
    // Language "WQL" (else WBEM_E_INVALID_QUERY_TYPE); the query "SELECT * FROM C" or
    // "SELECT a, b FROM C" (else WBEM_E_INVALID_QUERY). The class is looked up at the
    // enumerator's first Next (WBEM_E_INVALID_CLASS when the namespace lacks it).
    virtual HRESULT ExecQuery(const BSTR& language, const BSTR& query, LONG flags, IWbemContext* context,
                              IEnumWbemClassObject** enumerator) = 0;
    // Stores an instance read from this namespace: WBEM_FLAG_UPDATE_ONLY or
    // WBEM_FLAG_CREATE_OR_UPDATE update the instance with the same keys
    // (WBEM_E_NOT_FOUND when there is none); new instances are not made
    // (WBEM_FLAG_CREATE_ONLY gives WBEM_E_NOT_SUPPORTED). The change is saved to the
    // repository file before the call returns.
    virtual HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext* context, void* callResult) = 0;
};

struct IWbemLocator : IUnknown {
    static constexpr IID kIID = MakeGuid("DC12A687-737F-11CF-884D-00AA004B2E24");
    using Base = IUnknown;
    // WBEM_E_INVALID_NAMESPACE for a namespace the repository lacks ("root\CIMV2" and
    // "root\WMI" in any case, optionally after "\\.\"); WBEM_E_FAILED when the
    // repository file cannot be read. The services answer IClientSecurity.
    virtual HRESULT ConnectServer(const BSTR& networkResource, const BSTR& user, const BSTR& password,
                                  const BSTR& locale, LONG securityFlags, const BSTR& authority,
                                  IWbemContext* context, IWbemServices** services) = 0;
};

namespace plat::wmi {

// Registers the locator class in the class table; later calls do nothing.
void RegisterWmiClasses();

} // namespace plat::wmi
