#pragma once
// VARIANT and a one-dimensional SAFEARRAY, with the conversions the system uses.
//
// A VARIANT holds one value of a VARTYPE. Accessors read the value of the type the
// variant holds (another type gives the zero value: convert with VariantChangeType
// first). Copies are deep: an array is copied with its elements.
//
// Conversion table of VariantChangeType (flags 0 unless said):
//   to VT_EMPTY           always (the value is dropped)
//   from VT_EMPTY         0 / false / "" / date 0 (1899-12-30) of the target type
//   from or to VT_NULL    only NULL to NULL; anything else DISP_E_TYPEMISMATCH
//   bool -> text          "-1" and "0"; with VARIANT_ALPHABOOL "True" and "False"
//   integer -> text       decimal, "-" for negatives
//   VT_R4 -> text         up to 7 significant digits (printf "%.7G": 0.5, 1E+20)
//   VT_R8 -> text         up to 15 significant digits ("%.15G")
//   VT_DATE -> text       "YYYY-MM-DD HH:MM:SS" (seconds rounded); "YYYY-MM-DD" when
//                         the time is midnight; "HH:MM:SS" on day 0; years outside
//                         100..9999 give DISP_E_OVERFLOW
//   text -> integer       optional blanks and sign, decimal digits, optionally a
//                         fraction or exponent (then rounded as below);
//                         DISP_E_TYPEMISMATCH for anything else, a null or empty text
//                         included
//   text -> real          the same syntax, "." as decimal point
//   text -> bool          "True" / "False" in any case, else a number (non-zero true)
//   text -> date          "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS"
//   number -> number      exact when it fits, else DISP_E_OVERFLOW; reals go to
//                         integers rounded half to even (2.5 -> 2, 3.5 -> 4)
//   bool -> number        VARIANT_TRUE is -1 (so it overflows an unsigned target)
//   number -> bool        non-zero is VARIANT_TRUE
//   date <-> VT_R8        the same number (days since 1899-12-30)
//   VT_ERROR, VT_UNKNOWN, VT_DISPATCH and arrays convert only to their own type
//   by reference          converted as the value it refers to
//
// By reference (VT_BYREF | type, made by VARIANT::ByRef): the variant points at storage
// its maker owns, another VARIANT (VT_VARIANT) or a value of the type, and its copies
// point at the same storage. That is how a caller lets a method write an argument
// back: VariantCopyInd reads through the reference, VariantCopyToInd writes through it.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using DATE = double;
using SCODE = HRESULT;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// Flags of VariantChangeType.
inline constexpr std::uint16_t VARIANT_NOVALUEPROP = 0x01;
inline constexpr std::uint16_t VARIANT_ALPHABOOL = 0x02;

class SAFEARRAY;
class VARIANT;

// The C++ type a VT_BYREF variant of the type points at. Types without an entry have
// no by-reference form.
template <VARTYPE vt>
struct VariantRefTarget;
template <> struct VariantRefTarget<VT_VARIANT> { using type = VARIANT; };
template <> struct VariantRefTarget<VT_BSTR> { using type = BSTR; };
template <> struct VariantRefTarget<VT_BOOL> { using type = VARIANT_BOOL; };
template <> struct VariantRefTarget<VT_ERROR> { using type = SCODE; };
template <> struct VariantRefTarget<VT_I1> { using type = std::int8_t; };
template <> struct VariantRefTarget<VT_I2> { using type = std::int16_t; };
template <> struct VariantRefTarget<VT_I4> { using type = std::int32_t; };
template <> struct VariantRefTarget<VT_I8> { using type = std::int64_t; };
template <> struct VariantRefTarget<VT_INT> { using type = std::int32_t; };
template <> struct VariantRefTarget<VT_UI1> { using type = std::uint8_t; };
template <> struct VariantRefTarget<VT_UI2> { using type = std::uint16_t; };
template <> struct VariantRefTarget<VT_UI4> { using type = std::uint32_t; };
template <> struct VariantRefTarget<VT_UI8> { using type = std::uint64_t; };
template <> struct VariantRefTarget<VT_UINT> { using type = std::uint32_t; };
template <> struct VariantRefTarget<VT_R4> { using type = float; };
template <> struct VariantRefTarget<VT_R8> { using type = double; };
template <> struct VariantRefTarget<VT_DATE> { using type = DATE; };
template <VARTYPE vt>
using VariantRefTargetT = typename VariantRefTarget<vt>::type;

class VARIANT {
public:
    VARIANT() noexcept; // VT_EMPTY
    VARIANT(const VARIANT& other);
    VARIANT(VARIANT&& other) noexcept;
    VARIANT& operator=(const VARIANT& other);
    VARIANT& operator=(VARIANT&& other) noexcept;
    ~VARIANT();

    static VARIANT Null();
    static VARIANT FromBool(bool value);
    static VARIANT FromI1(std::int8_t value);
    static VARIANT FromI2(std::int16_t value);
    static VARIANT FromI4(std::int32_t value);
    static VARIANT FromI8(std::int64_t value);
    static VARIANT FromUI1(std::uint8_t value);
    static VARIANT FromUI2(std::uint16_t value);
    static VARIANT FromUI4(std::uint32_t value);
    static VARIANT FromUI8(std::uint64_t value);
    static VARIANT FromR4(float value);
    static VARIANT FromR8(double value);
    static VARIANT FromDate(DATE value);
    static VARIANT FromBstr(BSTR value);
    static VARIANT FromError(SCODE value);
    static VARIANT FromUnknown(CComPtr<IUnknown> value);
    // VT_DISPATCH; the pointer must be an IDispatch (kept as its IUnknown).
    static VARIANT FromDispatch(CComPtr<IUnknown> value);
    // VT_ARRAY | the array's element type.
    static VARIANT FromArray(SAFEARRAY array);
    // VT_BYREF | vt, pointing at target, which must outlive the variant and its copies:
    //   VARIANT::ByRef<VT_VARIANT>(&variable), VARIANT::ByRef<VT_I4>(&count)
    template <VARTYPE vt>
    static VARIANT ByRef(VariantRefTargetT<vt>* target) noexcept
    {
        VARIANT v;
        v.m_vt = static_cast<VARTYPE>(VT_BYREF | vt);
        v.m_ref = target;
        return v;
    }

    VARTYPE Type() const noexcept { return m_vt; }
    bool IsArray() const noexcept { return (m_vt & VT_ARRAY) != 0; }
    bool IsByRef() const noexcept { return (m_vt & VT_BYREF) != 0; }

    bool BoolVal() const noexcept;           // VT_BOOL
    std::int64_t IntVal() const noexcept;    // VT_I1, I2, I4, I8, INT
    std::uint64_t UIntVal() const noexcept;  // VT_UI1, UI2, UI4, UI8, UINT
    double RealVal() const noexcept;         // VT_R4, R8, DATE
    SCODE ErrorVal() const noexcept;         // VT_ERROR
    const BSTR& BstrVal() const noexcept;    // VT_BSTR (a null BSTR otherwise)
    IUnknown* UnknownVal() const noexcept;   // VT_UNKNOWN, VT_DISPATCH
    const SAFEARRAY* ArrayVal() const noexcept; // arrays
    // The storage a VT_BYREF | vt variant points at; nullptr for any other type.
    template <VARTYPE vt>
    VariantRefTargetT<vt>* RefVal() const noexcept
    {
        return m_vt == (VT_BYREF | vt) ? static_cast<VariantRefTargetT<vt>*>(m_ref) : nullptr;
    }

    // Back to VT_EMPTY, releasing what was held.
    void Clear() noexcept;

private:
    friend struct VariantAccess;

    VARTYPE m_vt = VT_EMPTY;
    std::int64_t m_int = 0;
    std::uint64_t m_uint = 0;
    double m_real = 0;
    BSTR m_bstr;
    CComPtr<IUnknown> m_unknown;
    std::unique_ptr<SAFEARRAY> m_array;
    void* m_ref = nullptr; // by reference: not owned
};

// A one-dimensional array of elements of one VARTYPE (VT_VARIANT holds any value).
class SAFEARRAY {
public:
    // count elements from lowerBound, each the zero value of the element type.
    SAFEARRAY(VARTYPE elementType, LONG lowerBound, ULONG count);

    VARTYPE ElementType() const noexcept { return m_vt; }
    LONG LBound() const noexcept { return m_lbound; }
    // LBound + Count - 1 (LBound - 1 when empty).
    LONG UBound() const noexcept { return m_lbound + static_cast<LONG>(m_items.size()) - 1; }
    ULONG Count() const noexcept { return static_cast<ULONG>(m_items.size()); }

    // DISP_E_BADINDEX outside the bounds; E_POINTER for a null out pointer.
    HRESULT GetElement(LONG index, VARIANT* out) const;
    // The value is converted to the element type (VariantChangeType); a failed
    // conversion leaves the element as it was and returns that failure.
    HRESULT PutElement(LONG index, const VARIANT& value);

private:
    VARTYPE m_vt;
    LONG m_lbound;
    std::vector<VARIANT> m_items;
};

namespace plat {

// The element types a SAFEARRAY may hold.
bool IsValidArrayElementType(VARTYPE vt) noexcept;

void VariantInit(VARIANT* v) noexcept;
HRESULT VariantClear(VARIANT* v) noexcept;
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);
// Converts source to the type (see the table above); dest may be source. On failure
// dest is left as it was.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, std::uint16_t flags, VARTYPE vt);
// Copies source, reading through a reference: dest never is VT_BYREF. A VARIANT
// referred to that is itself by reference is read through as well, unless it refers
// to yet another VARIANT (E_INVALIDARG). E_POINTER for a reference to nothing.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* source);
// Writes value (read through, converted to the referred type as VariantChangeType
// does) into the storage ref refers to, following a referred VARIANT that is by
// reference as VariantCopyInd does. E_INVALIDARG when ref is no reference; a failed
// conversion leaves the storage as it was and returns that failure.
HRESULT VariantCopyToInd(const VARIANT* ref, const VARIANT* value);

// SafeArrayCreateVector: nullptr for an element type arrays cannot hold.
std::unique_ptr<SAFEARRAY> SafeArrayCreateVector(VARTYPE elementType, LONG lowerBound, ULONG count);

} // namespace plat
