#include "zantorix/DocumentScript.h"

#include <limits>
#include <new>
#include <vector>

#include "common/StringHelpers.h"
#include "kestrovaqx/config/ProtectedAppSettings.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace {

bool AnyMatches(const std::optional<CDocumentScript::PatternSet>& patterns, std::u16string_view text)
{
    if (!patterns) return false;
    for (const std::u16string& pattern : *patterns) {
        if (MatchWildcard(pattern, text)) return true;
    }
    return false;
}

} // namespace

void CDocumentScript::Add(std::optional<PatternSet>& set, std::u16string pattern)
{
    ToUpper(pattern);
    if (!set) set.emplace();
    set->insert(std::move(pattern));
}

HRESULT CDocumentScript::SetFromSAFEARRAY(const SAFEARRAY* patterns, std::optional<PatternSet>& set)
{
    if (patterns == nullptr) return E_POINTER;
    if (patterns->ElementType() != VT_BSTR) return E_INVALIDARG;
    try {
        // Read the whole array before adding, so a failure adds nothing.
        std::vector<std::u16string> read;
        read.reserve(patterns->Count());
        for (LONG i = patterns->LBound(); i <= patterns->UBound(); ++i) {
            VARIANT element;
            if (const HRESULT hr = patterns->GetElement(i, &element); FAILED(hr)) return hr;
            read.push_back(element.BstrVal().Str());
        }
        for (std::u16string& pattern : read) Add(set, std::move(pattern));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CDocumentScript::GetToSAFEARRAY(const std::optional<PatternSet>& set, std::unique_ptr<SAFEARRAY>* out)
{
    if (out == nullptr) return E_POINTER;
    const std::size_t count = set ? set->size() : 0;
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
    try {
        auto array = plat::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count));
        if (!array) return E_OUTOFMEMORY;
        if (set) {
            LONG index = 0;
            for (const std::u16string& pattern : *set) {
                if (const HRESULT hr = array->PutElement(index++, VARIANT::FromBstr(BSTR(pattern))); FAILED(hr)) return hr;
            }
        }
        *out = std::move(array);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool CDocumentScript::IsMatchingProcess(const CProcessInfo& process)
{
    return AnyMatches(m_pExes, process.GetProcessName());
}

bool CDocumentScript::IsMatchingWindow(const CWindowInfo& window)
{
    return AnyMatches(m_pWinTitles, window.GetWindowTitle()) || AnyMatches(m_pWinClasses, window.GetWindowClass());
}

std::set<DWORD> CDocumentScript::GetProtectedProcIDs()
{
    CProtectedAppEnumerator enumerator;
    return GetProtectedProcIDs(enumerator);
}

std::set<DWORD> CDocumentScript::GetProtectedProcIDs(IProtectedAppEnumerator& enumerator)
{
    std::set<DWORD> found;
    enumerator.GetProtectedApps(found, *this);
    return found;
}

bool CDocumentScript::operator==(const CDocumentScript& other) const
{
    if (!CScript::operator==(other)) return false;
    const char16_t* differing = nullptr;
    if (!plat::EqualsNoCase(m_appFriendlyName, other.m_appFriendlyName)) {
        differing = u"m_appFriendlyName";
    } else if (m_stateChanges != other.m_stateChanges) {
        differing = u"m_stateChanges";
    } else if (!(m_restoreScript == other.m_restoreScript)) {
        differing = u"m_restoreScript";
    } else if (m_pExes != other.m_pExes) {
        differing = u"m_pExes";
    } else if (m_pWinClasses != other.m_pWinClasses) {
        differing = u"m_pWinClasses";
    } else if (m_pWinTitles != other.m_pWinTitles) {
        differing = u"m_pWinTitles";
    }
    if (differing == nullptr) return true;
    Log(qxlog::Debug(), u"Document scripts differ in {0:%s}", differing);
    return false;
}
