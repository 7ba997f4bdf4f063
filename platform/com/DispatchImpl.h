#pragma once
// CDispatchImpl: IDispatch for an object from a table of its members, so that an
// object scripts see writes only the body of each member.
//
//   class CCounter final : public plat::CDispatchImpl<ICounter> {
//   public:
//       CCounter()
//           : CDispatchImpl({
//                 {u"Add", 1, DISPATCH_METHOD, 1, 0,
//                  [this](plat::CDispArgs& args) -> plat::DispResult {
//                      VARIANT n;
//                      if (HRESULT hr = args.Get(0, VT_I4, n); FAILED(hr)) return hr;
//                      m_total += static_cast<std::int32_t>(n.IntVal());
//                      return S_OK;
//                  }},
//                 {u"Total", 2, DISPATCH_PROPERTYGET, 0, 0,
//                  [this](plat::CDispArgs&) -> plat::DispResult { return VARIANT::FromI4(m_total); }},
//             })
//       {
//       }
//   private:
//       std::int32_t m_total = 0;
//   };
//
// Invoke finds the member of the DISPID whose kind is among wFlags, then:
//   - DISP_E_UNKNOWNINTERFACE unless riid is IID_NULL; DISP_E_MEMBERNOTFOUND for an
//     unknown DISPID or one without a member of the asked kind (a put of a read-only
//     property); E_INVALIDARG for a DISPPARAMS that contradicts itself.
//   - Named arguments: a put takes its value as DISPID_PROPERTYPUT and nothing else
//     (DISP_E_PARAMNOTOPTIONAL without it); any other named argument gives
//     DISP_E_PARAMNOTFOUND, *puArgErr its index.
//   - Positional arguments: fewer than required or more than required + optional
//     give DISP_E_BADPARAMCOUNT; a required one passed as missing gives
//     DISP_E_PARAMNOTOPTIONAL; optional ones left out reach the member as missing.
//   - The member sees the arguments in natural order, a put's value last.
//   - A failure of CDispArgs::Get or Put that the member returns is Invoke's result,
//     with *puArgErr the argument's index in rgvarg.
//   - Any other failure the member returns (a C++ exception counts as E_OUTOFMEMORY
//     for bad_alloc and E_UNEXPECTED otherwise) is DISP_E_EXCEPTION: EXCEPINFO gets
//     the failure as scode, and source, description and help from the error
//     information the member set (SetErrorInfo); without a description there, the
//     system's text for the failure. Error information left from before the call is
//     dropped first, so it is never taken for the member's.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/com/Dispatch.h"

namespace plat {

// What a member gives back: a value (S_OK), or an HRESULT (with no value).
struct DispResult {
    DispResult(HRESULT result) : hr(result) {}
    DispResult(VARIANT result) : value(std::move(result)) {}

    HRESULT hr = S_OK;
    VARIANT value;
};

// The arguments of one call, in natural order (index 0 is the first argument).
class CDispArgs {
public:
    CDispArgs(std::vector<VARIANT> args, std::vector<std::optional<UINT>> slots);

    std::size_t Count() const noexcept { return m_args.size(); }
    // The argument as passed; a by-reference one still refers to the caller's storage.
    const VARIANT& operator[](std::size_t i) const { return m_args.at(i); }
    bool IsMissing(std::size_t i) const { return IsMissingArgument(m_args.at(i)); }
    // The argument read through a reference and converted to vt (VT_VARIANT: as it
    // is). A failure is returned, and Invoke reports it for this argument.
    HRESULT Get(std::size_t i, VARTYPE vt, VARIANT& out);
    // Writes value back through a by-reference argument (VariantCopyToInd);
    // DISP_E_TYPEMISMATCH for an argument passed by value. A failure is returned, and
    // Invoke reports it for this argument.
    HRESULT Put(std::size_t i, const VARIANT& value);

private:
    friend class CDispatchTable;
    HRESULT Fail(std::size_t i, HRESULT hr);

    std::vector<VARIANT> m_args;
    // Each argument's index in rgvarg (none for an optional one left out).
    std::vector<std::optional<UINT>> m_slots;
    // The last failure of Get or Put, and its argument's index in rgvarg.
    HRESULT m_failure = S_OK;
    std::optional<UINT> m_failedSlot;
};

struct DispMember {
    std::u16string name;
    DISPID dispid;
    // One of DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT and
    // DISPATCH_PROPERTYPUTREF; a property's get and put are two members with one name
    // and one DISPID.
    WORD kind;
    // Positional arguments the caller must pass, and further ones it may leave out (a
    // put's value is counted in neither).
    UINT required;
    UINT optional;
    std::function<DispResult(CDispArgs&)> call;
};

// The table and the two IDispatch methods over it.
class CDispatchTable {
public:
    explicit CDispatchTable(std::vector<DispMember> members);

    HRESULT GetIDsOfNames(REFIID riid, const char16_t* const* rgszNames, UINT cNames, DISPID* rgDispId) const;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) const;

private:
    std::vector<DispMember> m_members;
};

// An object that implements I (an interface derived from IDispatch) and Rest, with
// I's IDispatch methods answered from the member table.
template <class I, class... Rest>
class CDispatchImpl : public CUnknownImpl<I, Rest...> {
    static_assert(std::is_base_of_v<IDispatch, I>, "CDispatchImpl implements an interface derived from IDispatch");

public:
    HRESULT GetIDsOfNames(REFIID riid, const char16_t* const* rgszNames, UINT cNames, LCID,
                          DISPID* rgDispId) override
    {
        return m_table.GetIDsOfNames(riid, rgszNames, cNames, rgDispId);
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override
    {
        return m_table.Invoke(dispIdMember, riid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    }

protected:
    explicit CDispatchImpl(std::vector<DispMember> members) : m_table(std::move(members)) {}

private:
    CDispatchTable m_table;
};

} // namespace plat
