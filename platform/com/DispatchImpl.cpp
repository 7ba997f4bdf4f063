#include "platform/com/DispatchImpl.h"

#include <new>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/ErrorInfo.h"

namespace plat {

namespace {

bool IsPut(WORD kind) noexcept { return (kind & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0; }

void FillException(HRESULT failure, EXCEPINFO& info)
{
    info = EXCEPINFO{};
    info.scode = failure;
    CComPtr<IErrorInfo> error;
    if (GetErrorInfo(0, error.Receive()) == S_OK && error) {
        error->GetSource(&info.bstrSource);
        error->GetDescription(&info.bstrDescription);
        error->GetHelpFile(&info.bstrHelpFile);
        error->GetHelpContext(&info.dwHelpContext);
    }
    if (info.bstrDescription.View().empty()) {
        std::u16string text = SystemMessageText(static_cast<std::uint32_t>(failure));
        if (!text.empty()) info.bstrDescription = BSTR(std::move(text));
    }
}

} // namespace

// ---- CDispArgs -------------------------------------------------------------------

CDispArgs::CDispArgs(std::vector<VARIANT> args, std::vector<std::optional<UINT>> slots)
    : m_args(std::move(args)), m_slots(std::move(slots))
{
}

HRESULT CDispArgs::Fail(std::size_t i, HRESULT hr)
{
    m_failure = hr;
    m_failedSlot = i < m_slots.size() ? m_slots[i] : std::nullopt;
    return hr;
}

HRESULT CDispArgs::Get(std::size_t i, VARTYPE vt, VARIANT& out)
{
    if (i >= m_args.size()) return Fail(i, DISP_E_BADPARAMCOUNT);
    HRESULT hr = vt == VT_VARIANT ? VariantCopyInd(&out, &m_args[i]) : VariantChangeType(&out, &m_args[i], 0, vt);
    return FAILED(hr) ? Fail(i, hr) : hr;
}

HRESULT CDispArgs::Put(std::size_t i, const VARIANT& value)
{
    if (i >= m_args.size()) return Fail(i, DISP_E_BADPARAMCOUNT);
    if (!m_args[i].IsByRef()) return Fail(i, DISP_E_TYPEMISMATCH);
    HRESULT hr = VariantCopyToInd(&m_args[i], &value);
    return FAILED(hr) ? Fail(i, hr) : hr;
}

// ---- CDispatchTable --------------------------------------------------------------

CDispatchTable::CDispatchTable(std::vector<DispMember> members) : m_members(std::move(members)) {}

HRESULT CDispatchTable::GetIDsOfNames(REFIID riid, const char16_t* const* rgszNames, UINT cNames,
                                      DISPID* rgDispId) const
{
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (cNames > 0 && (rgszNames == nullptr || rgDispId == nullptr)) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < cNames; ++i) {
        rgDispId[i] = DISPID_UNKNOWN;
        // Only the member's own name is looked up: no member has named parameters.
        if (i == 0 && rgszNames[0] != nullptr) {
            for (const DispMember& m : m_members) {
                if (EqualsNoCase(m.name, rgszNames[0])) {
                    rgDispId[0] = m.dispid;
                    break;
                }
            }
        }
        if (rgDispId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CDispatchTable::Invoke(DISPID dispIdMember, REFIID riid, WORD wFlags, DISPPARAMS* pDispParams,
                               VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) const
{
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (pDispParams == nullptr) return E_INVALIDARG;
    const DISPPARAMS& p = *pDispParams;
    if ((p.cArgs > 0 && p.rgvarg == nullptr) || p.cNamedArgs > p.cArgs ||
        (p.cNamedArgs > 0 && p.rgdispidNamedArgs == nullptr))
        return E_INVALIDARG;

    const DispMember* member = nullptr;
    for (const DispMember& m : m_members) {
        if (m.dispid == dispIdMember && (m.kind & wFlags) != 0) {
            member = &m;
            break;
        }
    }
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;

    const bool put = IsPut(member->kind);
    for (UINT j = 0; j < p.cNamedArgs; ++j) {
        if (put && j == 0 && p.rgdispidNamedArgs[0] == DISPID_PROPERTYPUT) continue;
        if (puArgErr) *puArgErr = j;
        return DISP_E_PARAMNOTFOUND;
    }
    if (put && p.cNamedArgs == 0) return DISP_E_PARAMNOTOPTIONAL;

    const UINT given = p.cArgs - p.cNamedArgs;
    if (given < member->required || given - member->required > member->optional) return DISP_E_BADPARAMCOUNT;

    DispResult result(S_OK);
    std::optional<CDispArgs> args;
    try {
        std::vector<VARIANT> values;
        std::vector<std::optional<UINT>> slots;
        for (UINT i = 0; i < given; ++i) {
            const UINT slot = p.cArgs - 1 - i;
            if (i < member->required && IsMissingArgument(p.rgvarg[slot])) {
                if (puArgErr) *puArgErr = slot;
                return DISP_E_PARAMNOTOPTIONAL;
            }
            values.push_back(p.rgvarg[slot]);
            slots.push_back(slot);
        }
        for (UINT i = given; i < member->required + member->optional; ++i) {
            values.push_back(MissingArgument());
            slots.push_back(std::nullopt);
        }
        if (put) {
            values.push_back(p.rgvarg[0]);
            slots.push_back(0u);
        }
        args.emplace(std::move(values), std::move(slots));
        SetErrorInfo(0, nullptr);
        result = member->call(*args);
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    } catch (...) {
        result = E_UNEXPECTED;
    }

    if (SUCCEEDED(result.hr)) {
        if (pVarResult != nullptr && !put) *pVarResult = std::move(result.value);
        return S_OK;
    }
    if (args && FAILED(args->m_failure) && args->m_failure == result.hr) {
        if (puArgErr != nullptr && args->m_failedSlot) *puArgErr = *args->m_failedSlot;
        return result.hr;
    }
    if (pExcepInfo != nullptr) {
        try {
            FillException(result.hr, *pExcepInfo);
        } catch (const std::bad_alloc&) {
            // The failure itself still tells the caller what went wrong.
            *pExcepInfo = EXCEPINFO{};
            pExcepInfo->scode = result.hr;
        }
    }
    return DISP_E_EXCEPTION;
}

} // namespace plat
