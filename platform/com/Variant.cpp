#include "platform/com/Variant.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "platform/base/Text.h"
#include "platform/base/CivilDate.h"

// Builds scalar variants of any type for the conversions below.
struct VariantAccess {
    static VARIANT Int(VARTYPE vt, std::int64_t value)
    {
        VARIANT v;
        v.m_vt = vt;
        v.m_int = value;
        return v;
    }
    static VARIANT UInt(VARTYPE vt, std::uint64_t value)
    {
        VARIANT v;
        v.m_vt = vt;
        v.m_uint = value;
        return v;
    }
    static VARIANT Real(VARTYPE vt, double value)
    {
        VARIANT v;
        v.m_vt = vt;
        v.m_real = value;
        return v;
    }
    static void* Ref(const VARIANT& v) noexcept { return v.m_ref; }
};

// ---- VARIANT -------------------------------------------------------------------

VARIANT::VARIANT() noexcept = default;
VARIANT::~VARIANT() = default;

VARIANT::VARIANT(const VARIANT& other)
    : m_vt(other.m_vt), m_int(other.m_int), m_uint(other.m_uint), m_real(other.m_real), m_bstr(other.m_bstr),
      m_unknown(other.m_unknown), m_array(other.m_array ? std::make_unique<SAFEARRAY>(*other.m_array) : nullptr),
      m_ref(other.m_ref)
{
}

VARIANT::VARIANT(VARIANT&& other) noexcept
    : m_vt(other.m_vt), m_int(other.m_int), m_uint(other.m_uint), m_real(other.m_real),
      m_bstr(std::move(other.m_bstr)), m_unknown(std::move(other.m_unknown)), m_array(std::move(other.m_array)),
      m_ref(other.m_ref)
{
    other.Clear();
}

VARIANT& VARIANT::operator=(const VARIANT& other)
{
    if (this != &other) {
        VARIANT copy(other);
        *this = std::move(copy);
    }
    return *this;
}

VARIANT& VARIANT::operator=(VARIANT&& other) noexcept
{
    if (this != &other) {
        m_vt = other.m_vt;
        m_int = other.m_int;
        m_uint = other.m_uint;
        m_real = other.m_real;
        m_bstr = std::move(other.m_bstr);
        m_unknown = std::move(other.m_unknown);
        m_array = std::move(other.m_array);
        m_ref = other.m_ref;
        other.Clear();
    }
    return *this;
}

void VARIANT::Clear() noexcept
{
    m_vt = VT_EMPTY;
    m_int = 0;
    m_uint = 0;
    m_real = 0;
    m_bstr = BSTR();
    m_unknown.Reset();
    m_array.reset();
    m_ref = nullptr;
}

VARIANT VARIANT::Null()
{
    VARIANT v;
    v.m_vt = VT_NULL;
    return v;
}

VARIANT VARIANT::FromBool(bool value) { return VariantAccess::Int(VT_BOOL, value ? VARIANT_TRUE : VARIANT_FALSE); }
VARIANT VARIANT::FromI1(std::int8_t value) { return VariantAccess::Int(VT_I1, value); }
VARIANT VARIANT::FromI2(std::int16_t value) { return VariantAccess::Int(VT_I2, value); }
VARIANT VARIANT::FromI4(std::int32_t value) { return VariantAccess::Int(VT_I4, value); }
VARIANT VARIANT::FromI8(std::int64_t value) { return VariantAccess::Int(VT_I8, value); }
VARIANT VARIANT::FromUI1(std::uint8_t value) { return VariantAccess::UInt(VT_UI1, value); }
VARIANT VARIANT::FromUI2(std::uint16_t value) { return VariantAccess::UInt(VT_UI2, value); }
VARIANT VARIANT::FromUI4(std::uint32_t value) { return VariantAccess::UInt(VT_UI4, value); }
VARIANT VARIANT::FromUI8(std::uint64_t value) { return VariantAccess::UInt(VT_UI8, value); }
VARIANT VARIANT::FromR4(float value) { return VariantAccess::Real(VT_R4, value); }
VARIANT VARIANT::FromR8(double value) { return VariantAccess::Real(VT_R8, value); }
VARIANT VARIANT::FromDate(DATE value) { return VariantAccess::Real(VT_DATE, value); }
VARIANT VARIANT::FromError(SCODE value) { return VariantAccess::Int(VT_ERROR, value); }

VARIANT VARIANT::FromBstr(BSTR value)
{
    VARIANT v;
    v.m_vt = VT_BSTR;
    v.m_bstr = std::move(value);
    return v;
}

VARIANT VARIANT::FromUnknown(CComPtr<IUnknown> value)
{
    VARIANT v;
    v.m_vt = VT_UNKNOWN;
    v.m_unknown = std::move(value);
    return v;
}

VARIANT VARIANT::FromDispatch(CComPtr<IUnknown> value)
{
    VARIANT v = FromUnknown(std::move(value));
    v.m_vt = VT_DISPATCH;
    return v;
}

VARIANT VARIANT::FromArray(SAFEARRAY array)
{
    VARIANT v;
    v.m_vt = static_cast<VARTYPE>(VT_ARRAY | array.ElementType());
    v.m_array = std::make_unique<SAFEARRAY>(std::move(array));
    return v;
}

namespace {

bool IsSignedType(VARTYPE vt) noexcept
{
    return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_I8 || vt == VT_INT;
}
bool IsUnsignedType(VARTYPE vt) noexcept
{
    return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8 || vt == VT_UINT;
}
bool IsRealType(VARTYPE vt) noexcept { return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE; }

} // namespace

bool VARIANT::BoolVal() const noexcept { return m_vt == VT_BOOL && m_int != 0; }
std::int64_t VARIANT::IntVal() const noexcept { return IsSignedType(m_vt) ? m_int : 0; }
std::uint64_t VARIANT::UIntVal() const noexcept { return IsUnsignedType(m_vt) ? m_uint : 0; }
double VARIANT::RealVal() const noexcept { return IsRealType(m_vt) ? m_real : 0.0; }
SCODE VARIANT::ErrorVal() const noexcept { return m_vt == VT_ERROR ? static_cast<SCODE>(m_int) : S_OK; }

const BSTR& VARIANT::BstrVal() const noexcept
{
    static const BSTR kNull;
    return m_vt == VT_BSTR ? m_bstr : kNull;
}

IUnknown* VARIANT::UnknownVal() const noexcept
{
    return (m_vt == VT_UNKNOWN || m_vt == VT_DISPATCH) ? m_unknown.Get() : nullptr;
}

const SAFEARRAY* VARIANT::ArrayVal() const noexcept { return IsArray() ? m_array.get() : nullptr; }

// ---- conversions ---------------------------------------------------------------

namespace {

// A number on its way between two types.
struct Number {
    enum class Kind { Int, UInt, Real } kind = Kind::Int;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double r = 0;
};

struct IntRange {
    std::int64_t min;
    std::int64_t max;
};

IntRange SignedRange(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I1: return {INT8_MIN, INT8_MAX};
    case VT_I2: return {INT16_MIN, INT16_MAX};
    case VT_I4:
    case VT_INT: return {INT32_MIN, INT32_MAX};
    default: return {INT64_MIN, INT64_MAX};
    }
}

std::uint64_t UnsignedMax(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_UI1: return UINT8_MAX;
    case VT_UI2: return UINT16_MAX;
    case VT_UI4:
    case VT_UINT: return UINT32_MAX;
    default: return UINT64_MAX;
    }
}

std::u16string Ascii(const char* text) { return plat::Utf8ToUtf16(text); }

std::u16string RealToText(double value, int digits)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*G", digits, value);
    return Ascii(buffer);
}



// 1899-12-30, day 0 of a DATE, counted from 1970-01-01.
constexpr std::int64_t kDateEpochDays = -25569;

HRESULT DateToText(double value, std::u16string& out)
{
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6) return DISP_E_OVERFLOW;
    double whole = std::trunc(value);
    auto seconds = static_cast<std::int64_t>(std::llround(std::fabs(value - whole) * 86400.0));
    auto day = static_cast<std::int64_t>(whole);
    if (seconds >= 86400) {
        seconds -= 86400;
        day += 1;
    }
    std::int64_t y;
    unsigned m, d;
    plat::CivilFromDays(day + kDateEpochDays, y, m, d);
    if (y < 100 || y > 9999) return DISP_E_OVERFLOW;
    char buffer[64];
    int hh = static_cast<int>(seconds / 3600), mm = static_cast<int>(seconds / 60 % 60), ss = static_cast<int>(seconds % 60);
    if (day == 0 && seconds != 0)
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hh, mm, ss);
    else if (seconds == 0)
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(y), m, d);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(y), m, d, hh, mm, ss);
    out = Ascii(buffer);
    return S_OK;
}

bool ParseFixedDigits(std::u16string_view text, std::size_t pos, std::size_t count, int& value) noexcept
{
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
        value = value * 10 + (text[i] - u'0');
    }
    return true;
}

bool ParseTime(std::u16string_view text, std::size_t pos, int& seconds) noexcept
{
    int h, mi, s;
    if (text.size() != pos + 8 || text[pos + 2] != u':' || text[pos + 5] != u':') return false;
    if (!ParseFixedDigits(text, pos, 2, h) || !ParseFixedDigits(text, pos + 3, 2, mi) ||
        !ParseFixedDigits(text, pos + 6, 2, s))
        return false;
    if (h > 23 || mi > 59 || s > 59) return false;
    seconds = h * 3600 + mi * 60 + s;
    return true;
}

HRESULT TextToDate(std::u16string_view text, double& out)
{
    int seconds = 0;
    if (ParseTime(text, 0, seconds)) {
        out = seconds / 86400.0;
        return S_OK;
    }
    int y, m, d;
    if (text.size() < 10 || text[4] != u'-' || text[7] != u'-' || !ParseFixedDigits(text, 0, 4, y) ||
        !ParseFixedDigits(text, 5, 2, m) || !ParseFixedDigits(text, 8, 2, d))
        return DISP_E_TYPEMISMATCH;
    if (text.size() > 10 && !((text[10] == u' ' || text[10] == u'T') && ParseTime(text, 11, seconds)))
        return DISP_E_TYPEMISMATCH;
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > kDays[m - 1] + (m == 2 && leap ? 1u : 0u))
        return DISP_E_TYPEMISMATCH;
    if (y < 100) return DISP_E_OVERFLOW;
    std::int64_t day = plat::DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kDateEpochDays;
    double fraction = seconds / 86400.0;
    out = static_cast<double>(day) + (day < 0 ? -fraction : fraction);
    return S_OK;
}

std::u16string_view Trim(std::u16string_view text) noexcept
{
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
    return text;
}

// Decimal number syntax: [sign] digits [. digits] [(e|E) [sign] digits], at least
// one digit before or after the point.
HRESULT TextToNumber(std::u16string_view raw, Number& out)
{
    std::u16string_view text = Trim(raw);
    std::string ascii;
    std::size_t i = 0;
    bool isReal = false, digits = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii.push_back(static_cast<char>(text[i++]));
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        ascii.push_back(static_cast<char>(text[i++]));
        digits = true;
    }
    if (i < text.size() && text[i] == u'.') {
        isReal = true;
        ascii.push_back('.');
        ++i;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            ascii.push_back(static_cast<char>(text[i++]));
            digits = true;
        }
    }
    if (!digits) return DISP_E_TYPEMISMATCH;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        isReal = true;
        ascii.push_back('e');
        ++i;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii.push_back(static_cast<char>(text[i++]));
        bool expDigits = false;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            ascii.push_back(static_cast<char>(text[i++]));
            expDigits = true;
        }
        if (!expDigits) return DISP_E_TYPEMISMATCH;
    }
    if (i != text.size()) return DISP_E_TYPEMISMATCH;

    if (!isReal) {
        bool negative = ascii[0] == '-';
        std::size_t start = (ascii[0] == '-' || ascii[0] == '+') ? 1 : 0;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (std::size_t k = start; k < ascii.size(); ++k) {
            auto digit = static_cast<std::uint64_t>(ascii[k] - '0');
            if (magnitude > (UINT64_MAX - digit) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (!overflow) {
            if (!negative) {
                out.kind = Number::Kind::UInt;
                out.u = magnitude;
                return S_OK;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                out.kind = Number::Kind::Int;
                out.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                                 : -static_cast<std::int64_t>(magnitude);
                return S_OK;
            }
        }
    }
    // Reals, and integers too long for 64 bits (which overflow every integer type).
    out.kind = Number::Kind::Real;
    out.r = std::strtod(ascii.c_str(), nullptr);
    return S_OK;
}

std::optional<Number> ToNumber(const VARIANT& v)
{
    Number n;
    VARTYPE vt = v.Type();
    if (vt == VT_EMPTY) return n;
    if (vt == VT_BOOL) {
        n.i = v.BoolVal() ? -1 : 0;
        return n;
    }
    if (IsSignedType(vt)) {
        n.i = v.IntVal();
        return n;
    }
    if (IsUnsignedType(vt)) {
        n.kind = Number::Kind::UInt;
        n.u = v.UIntVal();
        return n;
    }
    if (IsRealType(vt)) {
        n.kind = Number::Kind::Real;
        n.r = v.RealVal();
        return n;
    }
    return std::nullopt;
}

bool IsZero(const Number& n) noexcept
{
    switch (n.kind) {
    case Number::Kind::Int: return n.i == 0;
    case Number::Kind::UInt: return n.u == 0;
    default: return n.r == 0.0;
    }
}

HRESULT NumberTo(const Number& n, VARTYPE vt, VARIANT& out)
{
    if (vt == VT_BOOL) {
        out = VARIANT::FromBool(!IsZero(n));
        return S_OK;
    }
    if (IsSignedType(vt)) {
        IntRange range = SignedRange(vt);
        std::int64_t value = 0;
        switch (n.kind) {
        case Number::Kind::Int:
            if (n.i < range.min || n.i > range.max) return DISP_E_OVERFLOW;
            value = n.i;
            break;
        case Number::Kind::UInt:
            if (n.u > static_cast<std::uint64_t>(range.max)) return DISP_E_OVERFLOW;
            value = static_cast<std::int64_t>(n.u);
            break;
        case Number::Kind::Real: {
            double r = std::nearbyint(n.r); // half to even in the default rounding mode
            if (!std::isfinite(r) || r < static_cast<double>(range.min) || r >= -static_cast<double>(range.min))
                return DISP_E_OVERFLOW;
            value = static_cast<std::int64_t>(r);
            if (value < range.min || value > range.max) return DISP_E_OVERFLOW;
            break;
        }
        }
        out = VariantAccess::Int(vt, value);
        return S_OK;
    }
    if (IsUnsignedType(vt)) {
        std::uint64_t max = UnsignedMax(vt);
        std::uint64_t value = 0;
        switch (n.kind) {
        case Number::Kind::Int:
            if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) return DISP_E_OVERFLOW;
            value = static_cast<std::uint64_t>(n.i);
            break;
        case Number::Kind::UInt:
            if (n.u > max) return DISP_E_OVERFLOW;
            value = n.u;
            break;
        case Number::Kind::Real: {
            double r = std::nearbyint(n.r);
            if (!std::isfinite(r) || r < 0 || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
            value = static_cast<std::uint64_t>(r);
            if (value > max) return DISP_E_OVERFLOW;
            break;
        }
        }
        out = VariantAccess::UInt(vt, value);
        return S_OK;
    }
    if (IsRealType(vt)) {
        double r = n.kind == Number::Kind::Int    ? static_cast<double>(n.i)
                   : n.kind == Number::Kind::UInt ? static_cast<double>(n.u)
                                                  : n.r;
        if (vt == VT_R4 && std::isfinite(r) && std::fabs(r) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        if (vt == VT_R4) r = static_cast<double>(static_cast<float>(r));
        out = VariantAccess::Real(vt, r);
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToText(const VARIANT& v, std::uint16_t flags, std::u16string& out)
{
    VARTYPE vt = v.Type();
    if (vt == VT_EMPTY) {
        out.clear();
        return S_OK;
    }
    if (vt == VT_BOOL) {
        if (flags & VARIANT_ALPHABOOL)
            out = v.BoolVal() ? u"True" : u"False";
        else
            out = v.BoolVal() ? u"-1" : u"0";
        return S_OK;
    }
    if (IsSignedType(vt)) {
        out = Ascii(std::to_string(v.IntVal()).c_str());
        return S_OK;
    }
    if (IsUnsignedType(vt)) {
        out = Ascii(std::to_string(v.UIntVal()).c_str());
        return S_OK;
    }
    if (vt == VT_R4) {
        out = RealToText(v.RealVal(), 7);
        return S_OK;
    }
    if (vt == VT_R8) {
        out = RealToText(v.RealVal(), 15);
        return S_OK;
    }
    if (vt == VT_DATE) return DateToText(v.RealVal(), out);
    return DISP_E_TYPEMISMATCH;
}

HRESULT FromText(const BSTR& text, VARTYPE vt, VARIANT& out)
{
    if (vt == VT_DATE) {
        double date = 0;
        HRESULT hr = TextToDate(Trim(text.View()), date);
        if (SUCCEEDED(hr)) out = VARIANT::FromDate(date);
        return hr;
    }
    if (vt == VT_BOOL) {
        std::u16string_view t = Trim(text.View());
        if (plat::EqualsNoCase(t, u"True")) {
            out = VARIANT::FromBool(true);
            return S_OK;
        }
        if (plat::EqualsNoCase(t, u"False")) {
            out = VARIANT::FromBool(false);
            return S_OK;
        }
    }
    Number n;
    HRESULT hr = TextToNumber(text.View(), n);
    if (FAILED(hr)) return hr;
    return NumberTo(n, vt, out);
}

bool IsScalarTarget(VARTYPE vt) noexcept
{
    return vt == VT_BOOL || vt == VT_BSTR || IsSignedType(vt) || IsUnsignedType(vt) || IsRealType(vt);
}

// ---- by reference --------------------------------------------------------------

VARTYPE ReferredType(const VARIANT& v) noexcept { return static_cast<VARTYPE>(v.Type() & ~VT_BYREF); }

template <class T>
const T& At(const void* p) noexcept
{
    return *static_cast<const T*>(p);
}

// The value behind a reference to a typed value (not to a VARIANT).
HRESULT ReadTyped(VARTYPE vt, const void* p, VARIANT& out)
{
    if (p == nullptr) return E_POINTER;
    switch (vt) {
    case VT_BSTR: out = VARIANT::FromBstr(At<BSTR>(p)); break;
    case VT_BOOL: out = VARIANT::FromBool(At<VARIANT_BOOL>(p) != VARIANT_FALSE); break;
    case VT_ERROR: out = VARIANT::FromError(At<SCODE>(p)); break;
    case VT_I1: out = VariantAccess::Int(vt, At<std::int8_t>(p)); break;
    case VT_I2: out = VariantAccess::Int(vt, At<std::int16_t>(p)); break;
    case VT_I4:
    case VT_INT: out = VariantAccess::Int(vt, At<std::int32_t>(p)); break;
    case VT_I8: out = VariantAccess::Int(vt, At<std::int64_t>(p)); break;
    case VT_UI1: out = VariantAccess::UInt(vt, At<std::uint8_t>(p)); break;
    case VT_UI2: out = VariantAccess::UInt(vt, At<std::uint16_t>(p)); break;
    case VT_UI4:
    case VT_UINT: out = VariantAccess::UInt(vt, At<std::uint32_t>(p)); break;
    case VT_UI8: out = VariantAccess::UInt(vt, At<std::uint64_t>(p)); break;
    case VT_R4: out = VariantAccess::Real(vt, At<float>(p)); break;
    case VT_R8:
    case VT_DATE: out = VariantAccess::Real(vt, At<double>(p)); break;
    default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// Stores value, already converted to vt, behind a reference to a typed value.
void WriteTyped(VARTYPE vt, void* p, const VARIANT& value)
{
    switch (vt) {
    case VT_BSTR: *static_cast<BSTR*>(p) = value.BstrVal(); break;
    case VT_BOOL: *static_cast<VARIANT_BOOL*>(p) = value.BoolVal() ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_ERROR: *static_cast<SCODE*>(p) = value.ErrorVal(); break;
    case VT_I1: *static_cast<std::int8_t*>(p) = static_cast<std::int8_t>(value.IntVal()); break;
    case VT_I2: *static_cast<std::int16_t*>(p) = static_cast<std::int16_t>(value.IntVal()); break;
    case VT_I4:
    case VT_INT: *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(value.IntVal()); break;
    case VT_I8: *static_cast<std::int64_t*>(p) = value.IntVal(); break;
    case VT_UI1: *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(value.UIntVal()); break;
    case VT_UI2: *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(value.UIntVal()); break;
    case VT_UI4:
    case VT_UINT: *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(value.UIntVal()); break;
    case VT_UI8: *static_cast<std::uint64_t*>(p) = value.UIntVal(); break;
    case VT_R4: *static_cast<float*>(p) = static_cast<float>(value.RealVal()); break;
    case VT_R8:
    case VT_DATE: *static_cast<double*>(p) = value.RealVal(); break;
    default: break;
    }
}

// Where a reference finally leads: the typed storage (vt and pointer), or a VARIANT
// (vt VT_VARIANT) that is no reference itself. A VARIANT referred to that refers to
// a typed value is followed once; one that refers to another VARIANT is refused, so
// no chain of references is ever walked.
HRESULT Resolve(const VARIANT& ref, VARTYPE& vt, void*& target)
{
    vt = ReferredType(ref);
    target = VariantAccess::Ref(ref);
    if (target == nullptr) return E_POINTER;
    if (vt != VT_VARIANT) return S_OK;
    const VARIANT& inner = *static_cast<const VARIANT*>(target);
    if (!inner.IsByRef()) return S_OK;
    if (ReferredType(inner) == VT_VARIANT) return E_INVALIDARG;
    vt = ReferredType(inner);
    target = VariantAccess::Ref(inner);
    return target == nullptr ? E_POINTER : S_OK;
}

HRESULT ReadThrough(const VARIANT& source, VARIANT& out)
{
    if (!source.IsByRef()) {
        out = source;
        return S_OK;
    }
    VARTYPE vt;
    void* target;
    HRESULT hr = Resolve(source, vt, target);
    if (FAILED(hr)) return hr;
    if (vt == VT_VARIANT) {
        out = *static_cast<const VARIANT*>(target);
        return S_OK;
    }
    return ReadTyped(vt, target, out);
}

} // namespace

// ---- SAFEARRAY -----------------------------------------------------------------

namespace {
VARIANT ZeroOf(VARTYPE vt)
{
    if (vt == VT_VARIANT || vt == VT_EMPTY) return VARIANT();
    if (vt == VT_BSTR) return VARIANT::FromBstr(BSTR());
    if (vt == VT_UNKNOWN) return VARIANT::FromUnknown(nullptr);
    if (vt == VT_DISPATCH) return VARIANT::FromDispatch(nullptr);
    if (vt == VT_ERROR) return VARIANT::FromError(S_OK);
    VARIANT out;
    NumberTo(Number{}, vt, out);
    return out;
}
} // namespace

SAFEARRAY::SAFEARRAY(VARTYPE elementType, LONG lowerBound, ULONG count)
    : m_vt(elementType), m_lbound(lowerBound), m_items(count, ZeroOf(elementType))
{
}

HRESULT SAFEARRAY::GetElement(LONG index, VARIANT* out) const
{
    if (out == nullptr) return E_POINTER;
    std::int64_t offset = static_cast<std::int64_t>(index) - m_lbound;
    if (offset < 0 || offset >= static_cast<std::int64_t>(m_items.size())) return DISP_E_BADINDEX;
    *out = m_items[static_cast<std::size_t>(offset)];
    return S_OK;
}

HRESULT SAFEARRAY::PutElement(LONG index, const VARIANT& value)
{
    std::int64_t offset = static_cast<std::int64_t>(index) - m_lbound;
    if (offset < 0 || offset >= static_cast<std::int64_t>(m_items.size())) return DISP_E_BADINDEX;
    if (m_vt == VT_VARIANT) {
        m_items[static_cast<std::size_t>(offset)] = value;
        return S_OK;
    }
    VARIANT converted;
    HRESULT hr = plat::VariantChangeType(&converted, &value, 0, m_vt);
    if (FAILED(hr)) return hr;
    m_items[static_cast<std::size_t>(offset)] = std::move(converted);
    return S_OK;
}

namespace plat {

bool IsValidArrayElementType(VARTYPE vt) noexcept
{
    return vt == VT_VARIANT || vt == VT_BSTR || vt == VT_BOOL || vt == VT_ERROR || vt == VT_UNKNOWN ||
           vt == VT_DISPATCH || IsSignedType(vt) || IsUnsignedType(vt) || IsRealType(vt);
}

void VariantInit(VARIANT* v) noexcept
{
    if (v) v->Clear();
}

HRESULT VariantClear(VARIANT* v) noexcept
{
    if (v == nullptr) return E_INVALIDARG;
    v->Clear();
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source)
{
    if (dest == nullptr || source == nullptr) return E_INVALIDARG;
    *dest = *source;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, std::uint16_t flags, VARTYPE vt)
{
    if (dest == nullptr || source == nullptr) return E_INVALIDARG;
    VARIANT direct;
    if (source->IsByRef()) {
        if (HRESULT hr = ReadThrough(*source, direct); FAILED(hr)) return hr;
        source = &direct;
    }
    const VARTYPE from = source->Type();
    VARIANT result;
    HRESULT hr = S_OK;
    if (vt == from) {
        result = *source;
    } else if (vt == VT_EMPTY) {
        // result stays empty
    } else if (from == VT_NULL || vt == VT_NULL || !IsScalarTarget(vt)) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (vt == VT_BSTR) {
        std::u16string text;
        hr = ToText(*source, flags, text);
        if (SUCCEEDED(hr)) result = VARIANT::FromBstr(BSTR(std::move(text)));
    } else if (from == VT_BSTR) {
        hr = FromText(source->BstrVal(), vt, result);
    } else if (auto n = ToNumber(*source)) {
        hr = NumberTo(*n, vt, result);
    } else {
        hr = DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    *dest = std::move(result);
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* source)
{
    if (dest == nullptr || source == nullptr) return E_INVALIDARG;
    VARIANT result;
    if (HRESULT hr = ReadThrough(*source, result); FAILED(hr)) return hr;
    *dest = std::move(result);
    return S_OK;
}

HRESULT VariantCopyToInd(const VARIANT* ref, const VARIANT* value)
{
    if (ref == nullptr || value == nullptr || !ref->IsByRef()) return E_INVALIDARG;
    VARTYPE vt;
    void* target;
    if (HRESULT hr = Resolve(*ref, vt, target); FAILED(hr)) return hr;
    VARIANT converted;
    HRESULT hr = vt == VT_VARIANT ? VariantCopyInd(&converted, value) : VariantChangeType(&converted, value, 0, vt);
    if (FAILED(hr)) return hr;
    if (vt == VT_VARIANT)
        *static_cast<VARIANT*>(target) = std::move(converted);
    else
        WriteTyped(vt, target, converted);
    return S_OK;
}

std::unique_ptr<SAFEARRAY> SafeArrayCreateVector(VARTYPE elementType, LONG lowerBound, ULONG count)
{
    if (!IsValidArrayElementType(elementType)) return nullptr;
    return std::make_unique<SAFEARRAY>(elementType, lowerBound, count);
}

} // namespace plat
