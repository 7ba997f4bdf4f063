#pragma once
// The service's objects that travel to the session agents: the state-change
// instance of a veto pass, the state-change and document scripts and their
// collections. They wrap the scripting library's values and live in the
// service's process; the agents use them through references only (no other
// process can activate their classes).
//
// Objects handed to other processes are read-only to them: the setters (but
// put_Vetoed, which is what an agent's script is for) and Add answer
// E_ACCESSDENIED to a caller from another process, so that no agent can plant a
// script that another user's session would run.
//
// CPowerSchemeEnum is in process only: nothing hands one out.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "platform/base/Clock.h"
#include "platform/com/ErrorInfo.h"
#include "zantorix/DocumentScript.h"
#include "zantorix/StateChangeInstance.h"

inline constexpr CLSID CLSID_StateChangeInstance = MakeGuid("F51C3D6B-CCEE-4AFB-96B0-B3A34FBDB26B");
inline constexpr CLSID CLSID_StateChangeScript = MakeGuid("D3E26D01-94B0-4618-B54E-162B96F58A37");
inline constexpr CLSID CLSID_StateChangeScriptCollection = MakeGuid("702CC895-B088-4BAB-8036-523E6AC31C4A");
inline constexpr CLSID CLSID_DocumentScript = MakeGuid("5A1C682E-C895-4452-8BE5-2671F4A331CC");
inline constexpr CLSID CLSID_DocumentScriptCollection = MakeGuid("70EB96E4-5663-498C-B129-4124B1F48A69");
inline constexpr CLSID CLSID_PowerSchemeEnum = MakeGuid("ED158CAE-3C10-4F1A-833F-F0B9DCA02E64");

class CStateChangeInstanceComObj final : public CUnknownImpl<IStateChangeInstance> {
public:
    // clock: the time stamp of an instance the object makes itself (the process
    // clock when null).
    explicit CStateChangeInstanceComObj(const plat::IClock* clock = nullptr) : m_clock(clock) {}

    // The instance of a veto pass, shared with the pass: E_POINTER for null,
    // E_FAIL when the object has one already (a method made it).
    HRESULT SetInstance(std::shared_ptr<CStateChangeInstance> instance);

    HRESULT get_NewState(std::int32_t* state) override;
    HRESULT put_NewState(std::int32_t state) override;
    HRESULT get_Id(GUID* id) override;
    HRESULT get_Timestamp(FILETIME* timestamp) override;
    HRESULT put_Timestamp(const FILETIME* timestamp) override;
    HRESULT get_Vetoed(VARIANT_BOOL* vetoed) override;
    HRESULT put_Vetoed(VARIANT_BOOL vetoed) override;

private:
    // Runs body on the instance (made now when there is none) under the lock.
    template <class F>
    HRESULT WithInstance(F&& body);

    const plat::IClock* m_clock;
    std::recursive_mutex m_mutex;
    std::shared_ptr<CStateChangeInstance> m_instance;
    bool m_owned = false;
};

// The script objects answer their own interface and IUnknown, not IScript.
template <class I>
class CScriptObjectBase : public CUnknownImpl<I> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IScript::kIID) {
            if (object != nullptr) *object = nullptr;
            return object == nullptr ? E_POINTER : E_NOINTERFACE;
        }
        return CUnknownImpl<I>::QueryInterface(iid, object);
    }
};

class CStateChangeScriptComObj final : public CScriptObjectBase<IStateChangeScript> {
public:
    HRESULT get_Text(BSTR* text) override;
    HRESULT put_Text(const BSTR& text) override;
    HRESULT get_Name(BSTR* name) override;
    HRESULT put_Name(const BSTR& name) override;
    HRESULT get_ScriptLang(std::int32_t* language) override;
    HRESULT put_ScriptLang(std::int32_t language) override;

private:
    std::mutex m_mutex;
    CScript m_script;
    std::int32_t m_language = 0;
};

class CDocumentScriptComObj final : public CScriptObjectBase<IDocumentScript> {
public:
    HRESULT get_Text(BSTR* text) override;
    HRESULT put_Text(const BSTR& text) override;
    HRESULT get_Name(BSTR* name) override;
    HRESULT put_Name(const BSTR& name) override;
    HRESULT get_ScriptLang(std::int32_t* language) override;
    HRESULT put_ScriptLang(std::int32_t language) override;

    HRESULT get_AppFriendlyName(BSTR* name) override;
    HRESULT put_AppFriendlyName(const BSTR& name) override;
    HRESULT get_RestoreScriptName(BSTR* name) override;
    HRESULT put_RestoreScriptName(const BSTR& name) override;
    HRESULT get_RestoreScriptText(BSTR* text) override;
    HRESULT put_RestoreScriptText(const BSTR& text) override;
    HRESULT get_ExeImagePatterns(std::unique_ptr<SAFEARRAY>* patterns) override;
    HRESULT put_ExeImagePatterns(const SAFEARRAY* patterns) override;
    HRESULT get_WindowTitlePatterns(std::unique_ptr<SAFEARRAY>* patterns) override;
    HRESULT put_WindowTitlePatterns(const SAFEARRAY* patterns) override;
    HRESULT get_WindowClassPatterns(std::unique_ptr<SAFEARRAY>* patterns) override;
    HRESULT put_WindowClassPatterns(const SAFEARRAY* patterns) override;
    HRESULT get_RestoreScriptLang(std::int32_t* language) override;
    HRESULT put_RestoreScriptLang(std::int32_t language) override;
    HRESULT get_StateChanges(std::int32_t* mask) override;
    HRESULT put_StateChanges(std::int32_t mask) override;

    // The service's copy of a configured document script, with its languages.
    void SetDocumentScript(const CDocumentScript& script);

private:
    // E_INVALIDARG for an array over the limits (nothing added).
    HRESULT AddPatterns(const SAFEARRAY* patterns, const char16_t* setter, HRESULT (CDocumentScript::*add)(const SAFEARRAY*));

    std::mutex m_mutex;
    CDocumentScript m_script;
    std::int32_t m_language = 0;
    std::int32_t m_restoreLanguage = 0;
};

// A collection in the order of Add.
template <class I, class Item>
class CScriptCollectionComObj final : public CUnknownImpl<I> {
public:
    HRESULT get_Count(std::int32_t* count) override;
    HRESULT get_Item(std::int32_t index, Item** item) override;
    HRESULT Add(Item* item) override;
    // The service's own filling, in process: Add's refusal of other processes
    // does not apply, as the service may build a collection while it serves an
    // agent's call (a registration). E_POINTER for null.
    HRESULT Append(Item* item);

private:
    std::mutex m_mutex;
    std::vector<CComPtr<Item>> m_items;
};
using CStateChangeScriptCollectionComObj = CScriptCollectionComObj<IStateChangeScriptCollection, IStateChangeScript>;
using CDocumentScriptCollectionComObj = CScriptCollectionComObj<IDocumentScriptCollection, IDocumentScript>;

// 164 bytes; no record is ever produced, so the layout is the enumerator's own.
inline constexpr std::size_t kPowerSchemeRecordSize = 164;
using PowerSchemeRecord = std::array<std::uint8_t, kPowerSchemeRecordSize>;

struct IPowerSchemeEnum : IUnknown {
    static constexpr IID kIID = MakeGuid("FDA61999-017D-46D9-AFFD-2F39C605E3D6");
    using Base = IUnknown;
    // S_FALSE at the end of the list.
    virtual HRESULT Next(PowerSchemeRecord* record) = 0;
    virtual HRESULT HasMore(std::int32_t* more) = 0;
};

class CPowerSchemeEnum final : public CUnknownImpl<IPowerSchemeEnum, ISupportErrorInfo> {
public:
    HRESULT Next(PowerSchemeRecord* record) override;
    HRESULT HasMore(std::int32_t* more) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

private:
    std::mutex m_mutex;
    std::vector<PowerSchemeRecord> m_records; // empty in this system
    std::size_t m_position = 0;
};
