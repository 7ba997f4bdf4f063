#include "kestrovasession/COMObjectConverter.h"

#include "common/ErrorReporting.h"

namespace {

// A plain state-change script's object answers IStateChangeScript, whose reads
// are IScript's; the collection's item type names the source.
IScript* AsScript(IStateChangeScript* item) { return item; }
IDocumentScript* AsScript(IDocumentScript* item) { return item; }

} // namespace

HRESULT CCOMObjectConverter::InitFromIScript(IScript* source, CScript& target)
{
    if (source == nullptr) return E_POINTER;
    BSTR text;
    if (const HRESULT hr = source->get_Text(&text); FAILED(hr)) {
        LogHResultA(QX_HERE, hr, "IScript::get_Text");
        return hr;
    }
    target.SetText(text.Str());
    BSTR name;
    if (const HRESULT hr = source->get_Name(&name); FAILED(hr)) {
        LogHResultA(QX_HERE, hr, "IScript::get_Name");
        return hr;
    }
    target.SetScriptName(name.Str());
    std::int32_t language = 0;
    if (const HRESULT hr = source->get_ScriptLang(&language); FAILED(hr)) {
        LogHResultA(QX_HERE, hr, "IScript::get_ScriptLang");
        return hr;
    }
    target.SetScriptLang(static_cast<CScript::ScriptLanguageEnum>(language));
    return S_OK;
}

HRESULT CCOMObjectConverter::InitFromIScript(IDocumentScript* source, CDocumentScript& target)
{
    if (source == nullptr) return E_POINTER;
    if (const HRESULT hr = InitFromIScript(static_cast<IScript*>(source), static_cast<CScript&>(target)); FAILED(hr))
        return hr;
    auto failed = [](HRESULT hr, const char* getter) {
        LogHResultA(QX_HERE, hr, getter);
        return hr;
    };

    std::int32_t mask = 0;
    if (const HRESULT hr = source->get_StateChanges(&mask); FAILED(hr))
        return failed(hr, "IDocumentScript::get_StateChanges");
    target.SetStateChanges(static_cast<std::uint32_t>(mask));

    BSTR friendly;
    if (const HRESULT hr = source->get_AppFriendlyName(&friendly); FAILED(hr))
        return failed(hr, "IDocumentScript::get_AppFriendlyName");
    target.SetAppFriendlyName(friendly.Str());

    BSTR restoreName, restoreText;
    if (const HRESULT hr = source->get_RestoreScriptName(&restoreName); FAILED(hr))
        return failed(hr, "IDocumentScript::get_RestoreScriptName");
    if (const HRESULT hr = source->get_RestoreScriptText(&restoreText); FAILED(hr))
        return failed(hr, "IDocumentScript::get_RestoreScriptText");
    CScript restore;
    restore.SetScriptName(restoreName.Str());
    restore.SetText(restoreText.Str());
    target.SetRestoreScript(restore);

    std::int32_t restoreLanguage = 0;
    if (const HRESULT hr = source->get_RestoreScriptLang(&restoreLanguage); FAILED(hr))
        return failed(hr, "IScript::get_RestoreScriptLang");
    target.SetRestoreScriptLang(static_cast<CScript::ScriptLanguageEnum>(restoreLanguage));

    struct PatternList {
        HRESULT (IDocumentScript::*get)(std::unique_ptr<SAFEARRAY>*);
        HRESULT (CDocumentScript::*set)(const SAFEARRAY*);
        const char* getter;
    };
    static constexpr PatternList kLists[] = {
        {&IDocumentScript::get_ExeImagePatterns, &CDocumentScript::SetExes, "IDocumentScript::get_ExeImagePatterns"},
        {&IDocumentScript::get_WindowTitlePatterns, &CDocumentScript::SetWindowTitles,
         "IDocumentScript::get_WindowTitlePatterns"},
        {&IDocumentScript::get_WindowClassPatterns, &CDocumentScript::SetWindowClasses,
         "IDocumentScript::get_WindowClassPatterns"},
    };
    for (const PatternList& list : kLists) {
        std::unique_ptr<SAFEARRAY> patterns; // destroyed after use, whatever happens
        HRESULT hr = (source->*list.get)(&patterns);
        if (SUCCEEDED(hr) && !patterns) hr = E_FAIL;
        if (FAILED(hr)) {
            LogHResultA(QX_HERE, hr, list.getter);
            return E_FAIL;
        }
        // The setter refuses elements that are not texts with E_INVALIDARG.
        if (hr = (target.*list.set)(patterns.get()); FAILED(hr)) return failed(hr, list.getter);
    }
    return S_OK;
}

template <class Coll, class Item, class Target>
HRESULT CCOMObjectConverter::ConvertCollection(Coll* collection, std::vector<std::unique_ptr<Target>>& scripts)
{
    CTraceScope trace(u"CCOMObjectConverter::InitFromIScriptCollectionT");
    if (collection == nullptr) {
        Log(qxlog::Error(), u"Null argument to InitFromIScriptCollection<>");
        return E_POINTER;
    }
    scripts.clear();
    std::int32_t count = 0;
    if (const HRESULT hr = collection->get_Count(&count); FAILED(hr)) {
        LogHResultA(QX_HERE, hr, "_CollType::get_Count");
        return hr;
    }
    std::vector<std::unique_ptr<Target>> made;
    for (std::int32_t i = 0; i < count; ++i) {
        CComPtr<Item> item;
        if (const HRESULT hr = collection->get_Item(i, item.Receive()); FAILED(hr)) {
            LogHResultA(QX_HERE, hr, "_CollType::get_Item");
            return hr; // `made` deletes what was converted so far
        }
        if (!item) continue;
        auto script = std::make_unique<Target>();
        if (const HRESULT hr = InitFromIScript(AsScript(item.Get()), *script); FAILED(hr)) {
            LogHResultA(QX_HERE, hr, "CCOMObjectConverter::InitFromIScript");
            return hr;
        }
        made.push_back(std::move(script));
    }
    scripts = std::move(made);
    return S_OK;
}

HRESULT CCOMObjectConverter::InitFromIScriptCollectionT(IStateChangeScriptCollection* collection,
                                                        std::vector<std::unique_ptr<CStateChangeScript>>& scripts)
{
    return ConvertCollection<IStateChangeScriptCollection, IStateChangeScript>(collection, scripts);
}

HRESULT CCOMObjectConverter::InitFromIScriptCollectionT(IDocumentScriptCollection* collection,
                                                        std::vector<std::unique_ptr<CDocumentScript>>& scripts)
{
    return ConvertCollection<IDocumentScriptCollection, IDocumentScript>(collection, scripts);
}
