#include "kestrovaqx/sessions/ScriptComObjects.h"

#include <limits>

#include "common/QXLog.h"
#include "platform/com/remote/CallContext.h"

namespace {

// A call from another process (served by the remoting layer on this thread).
bool FromAnotherProcess()
{
    plat::RemoteCallContext context;
    return SUCCEEDED(plat::CoGetCallContext(&context));
}

HRESULT CopyText(const std::u16string& text, BSTR* out)
{
    if (out == nullptr) return E_POINTER;
    *out = BSTR(text);
    return S_OK;
}

bool TextTooLong(const BSTR& text) { return text.Length() > kMaxScriptTextUnits; }

} // namespace

// ---------------------------------------------------------------------------
// CStateChangeInstanceComObj

HRESULT CStateChangeInstanceComObj::SetInstance(std::shared_ptr<CStateChangeInstance> instance)
{
    if (!instance) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_instance) return E_FAIL;
    m_instance = std::move(instance);
    m_owned = false;
    return S_OK;
}

template <class F>
HRESULT CStateChangeInstanceComObj::WithInstance(F&& body)
{
    std::lock_guard lock(m_mutex);
    if (!m_instance) {
        try {
            m_instance = std::make_shared<CStateChangeInstance>(m_clock);
            m_owned = true;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    return body(*m_instance);
}

HRESULT CStateChangeInstanceComObj::get_NewState(std::int32_t* state)
{
    if (state == nullptr) return E_POINTER;
    return WithInstance([&](CStateChangeInstance& i) {
        *state = static_cast<std::int32_t>(i.GetStateChangeType());
        return S_OK;
    });
}

HRESULT CStateChangeInstanceComObj::put_NewState(std::int32_t state)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    return WithInstance([&](CStateChangeInstance& i) {
        i.SetStateChangeType(state);
        return S_OK;
    });
}

HRESULT CStateChangeInstanceComObj::get_Id(GUID* id)
{
    if (id == nullptr) return E_POINTER;
    return WithInstance([&](CStateChangeInstance& i) {
        *id = i.GetId();
        return S_OK;
    });
}

HRESULT CStateChangeInstanceComObj::get_Timestamp(FILETIME* timestamp)
{
    if (timestamp == nullptr) return E_POINTER;
    return WithInstance([&](CStateChangeInstance& i) {
        *timestamp = i.GetUTCTimestamp();
        return S_OK;
    });
}

HRESULT CStateChangeInstanceComObj::put_Timestamp(const FILETIME* timestamp)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    if (timestamp == nullptr) return E_POINTER;
    return WithInstance([&](CStateChangeInstance& i) {
        i.SetUTCTimestamp(*timestamp);
        return S_OK;
    });
}

HRESULT CStateChangeInstanceComObj::get_Vetoed(VARIANT_BOOL* vetoed)
{
    if (vetoed == nullptr) return E_POINTER;
    return WithInstance([&](CStateChangeInstance& i) {
        *vetoed = i.GetVetoed() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}

HRESULT CStateChangeInstanceComObj::put_Vetoed(VARIANT_BOOL vetoed)
{
    return WithInstance([&](CStateChangeInstance& i) {
        i.SetVetoed(vetoed != VARIANT_FALSE);
        return S_OK;
    });
}

// ---------------------------------------------------------------------------
// CStateChangeScriptComObj

HRESULT CStateChangeScriptComObj::get_Text(BSTR* text)
{
    std::lock_guard lock(m_mutex);
    return CopyText(m_script.GetText(), text);
}

HRESULT CStateChangeScriptComObj::put_Text(const BSTR& text)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    if (TextTooLong(text)) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    m_script.SetText(text.Str());
    return S_OK;
}

HRESULT CStateChangeScriptComObj::get_Name(BSTR* name)
{
    std::lock_guard lock(m_mutex);
    return CopyText(m_script.GetScriptName(), name);
}

HRESULT CStateChangeScriptComObj::put_Name(const BSTR& name)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_script.SetScriptName(name.Str());
    return S_OK;
}

HRESULT CStateChangeScriptComObj::get_ScriptLang(std::int32_t* language)
{
    if (language == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *language = m_language;
    return S_OK;
}

HRESULT CStateChangeScriptComObj::put_ScriptLang(std::int32_t language)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_language = language;
    return S_OK;
}

// ---------------------------------------------------------------------------
// CDocumentScriptComObj

HRESULT CDocumentScriptComObj::get_Text(BSTR* text)
{
    std::lock_guard lock(m_mutex);
    return CopyText(m_script.GetText(), text);
}

HRESULT CDocumentScriptComObj::put_Text(const BSTR& text)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    if (TextTooLong(text)) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    m_script.SetText(text.Str());
    return S_OK;
}

HRESULT CDocumentScriptComObj::get_Name(BSTR* name)
{
    std::lock_guard lock(m_mutex);
    return CopyText(m_script.GetScriptName(), name);
}

HRESULT CDocumentScriptComObj::put_Name(const BSTR& name)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_script.SetScriptName(name.Str());
    return S_OK;
}

void CDocumentScriptComObj::SetDocumentScript(const CDocumentScript& script)
{
    std::lock_guard lock(m_mutex);
    m_script = script;
    m_language = script.GetScriptLang();
    m_restoreLanguage = script.GetRestoreScriptLang();
}

HRESULT CDocumentScriptComObj::get_ScriptLang(std::int32_t* language)
{
    if (language == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *language = m_language;
    return S_OK;
}

HRESULT CDocumentScriptComObj::put_ScriptLang(std::int32_t language)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_language = language;
    return S_OK;
}

HRESULT CDocumentScriptComObj::get_AppFriendlyName(BSTR* name)
{
    std::lock_guard lock(m_mutex);
    return CopyText(m_script.GetAppFriendlyName(), name);
}

HRESULT CDocumentScriptComObj::put_AppFriendlyName(const BSTR& name)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_script.SetAppFriendlyName(name.Str());
    return S_OK;
}

HRESULT CDocumentScriptComObj::get_RestoreScriptName(BSTR* name)
{
    std::lock_guard lock(m_mutex);
    return CopyText(m_script.GetRestoreScript().GetScriptName(), name);
}

HRESULT CDocumentScriptComObj::put_RestoreScriptName(const BSTR& name)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_script.GetRestoreScript().SetScriptName(name.Str());
    return S_OK;
}

HRESULT CDocumentScriptComObj::get_RestoreScriptText(BSTR* text)
{
    std::lock_guard lock(m_mutex);
    return CopyText(m_script.GetRestoreScript().GetText(), text);
}

HRESULT CDocumentScriptComObj::put_RestoreScriptText(const BSTR& text)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    if (TextTooLong(text)) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    m_script.GetRestoreScript().SetText(text.Str());
    return S_OK;
}

HRESULT CDocumentScriptComObj::AddPatterns(const SAFEARRAY* patterns, const char16_t*,
                                           HRESULT (CDocumentScript::*add)(const SAFEARRAY*))
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    if (patterns == nullptr) return E_POINTER;
    if (patterns->Count() > kMaxPatternsPerArray) return E_INVALIDARG;
    for (LONG i = patterns->LBound(); i <= patterns->UBound(); ++i) {
        VARIANT v;
        if (SUCCEEDED(patterns->GetElement(i, &v)) && v.Type() == VT_BSTR && v.BstrVal().Length() > kMaxPatternUnits)
            return E_INVALIDARG;
    }
    std::lock_guard lock(m_mutex);
    return (m_script.*add)(patterns);
}

HRESULT CDocumentScriptComObj::get_ExeImagePatterns(std::unique_ptr<SAFEARRAY>* patterns)
{
    std::lock_guard lock(m_mutex);
    return m_script.GetExes(patterns);
}

HRESULT CDocumentScriptComObj::put_ExeImagePatterns(const SAFEARRAY* patterns)
{
    return AddPatterns(patterns, u"put_ExeImagePatterns", &CDocumentScript::SetExes);
}

HRESULT CDocumentScriptComObj::get_WindowTitlePatterns(std::unique_ptr<SAFEARRAY>* patterns)
{
    std::lock_guard lock(m_mutex);
    return m_script.GetWindowTitles(patterns);
}

HRESULT CDocumentScriptComObj::put_WindowTitlePatterns(const SAFEARRAY* patterns)
{
    return AddPatterns(patterns, u"put_WindowTitlePatterns", &CDocumentScript::SetWindowTitles);
}

HRESULT CDocumentScriptComObj::get_WindowClassPatterns(std::unique_ptr<SAFEARRAY>* patterns)
{
    std::lock_guard lock(m_mutex);
    return m_script.GetWindowClasses(patterns);
}

HRESULT CDocumentScriptComObj::put_WindowClassPatterns(const SAFEARRAY* patterns)
{
    return AddPatterns(patterns, u"put_WindowClassPatterns", &CDocumentScript::SetWindowClasses);
}

HRESULT CDocumentScriptComObj::get_RestoreScriptLang(std::int32_t* language)
{
    if (language == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *language = m_restoreLanguage;
    return S_OK;
}

HRESULT CDocumentScriptComObj::put_RestoreScriptLang(std::int32_t language)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_restoreLanguage = language;
    return S_OK;
}

HRESULT CDocumentScriptComObj::get_StateChanges(std::int32_t* mask)
{
    if (mask == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *mask = static_cast<std::int32_t>(m_script.GetStateChanges());
    return S_OK;
}

HRESULT CDocumentScriptComObj::put_StateChanges(std::int32_t mask)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    std::lock_guard lock(m_mutex);
    m_script.SetStateChanges(static_cast<std::uint32_t>(mask));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Collections

template <class I, class Item>
HRESULT CScriptCollectionComObj<I, Item>::get_Count(std::int32_t* count)
{
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_items.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return DISP_E_OVERFLOW;
    *count = static_cast<std::int32_t>(m_items.size());
    return S_OK;
}

template <class I, class Item>
HRESULT CScriptCollectionComObj<I, Item>::get_Item(std::int32_t index, Item** item)
{
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= m_items.size()) return E_INVALIDARG;
    if (item == nullptr) return E_POINTER;
    return CComPtr<Item>(m_items[static_cast<std::size_t>(index)]).CopyTo(item);
}

template <class I, class Item>
HRESULT CScriptCollectionComObj<I, Item>::Add(Item* item)
{
    if (FromAnotherProcess()) return E_ACCESSDENIED;
    return Append(item);
}

template <class I, class Item>
HRESULT CScriptCollectionComObj<I, Item>::Append(Item* item)
{
    if (item == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    m_items.emplace_back(item);
    return S_OK;
}

template class CScriptCollectionComObj<IStateChangeScriptCollection, IStateChangeScript>;
template class CScriptCollectionComObj<IDocumentScriptCollection, IDocumentScript>;

// ---------------------------------------------------------------------------
// CPowerSchemeEnum

HRESULT CPowerSchemeEnum::Next(PowerSchemeRecord* record)
{
    if (record == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_position >= m_records.size()) return S_FALSE;
    *record = m_records[m_position++];
    return S_OK;
}

HRESULT CPowerSchemeEnum::HasMore(std::int32_t* more)
{
    if (more == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *more = m_position < m_records.size() ? 1 : 0;
    return S_OK;
}

HRESULT CPowerSchemeEnum::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IPowerSchemeEnum::kIID ? S_OK : S_FALSE;
}
