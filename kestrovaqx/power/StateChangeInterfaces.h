#pragma once
// The COM-lite interfaces of a power change that cross into the session
// agents: the agent's query (the countdown dialog's answer), the service's
// object over one state-change instance (what the scripts read and veto
// through), and the service's script objects and their collections (what the
// agents run). The scripting library shares them. The schema beside this header
// (StateChangeInterfaces.capnp) carries them across processes; link
// kqx_power_interfaces and call RegisterStateChangeInterfaces once.
#include <cstdint>
#include <memory>

#include "kestrovaqx/power/StateChangeQuery.h"
#include "platform/base/WinTypes.h"
#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

struct IStateChangeQuery : IUnknown {
    static constexpr IID kIID = MakeGuid("384D8A5C-140A-4326-9287-BA9F6B8884FC");
    using Base = IUnknown;
    // answer: 0 proceed, -1 skip, or the delay in hours the user chose. The
    // request crosses as its 40-byte record and its message as a text.
    virtual HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) = 0;
};

struct IStateChangeInstance : IUnknown {
    static constexpr IID kIID = MakeGuid("C37DBD08-2F98-4AB1-A7C7-E02A4CEFA2E5");
    using Base = IUnknown;
    // The kind of change (Standby 1, Hibernate 4, Shutdown 16; -1 none).
    virtual HRESULT get_NewState(std::int32_t* state) = 0;
    virtual HRESULT put_NewState(std::int32_t state) = 0;
    virtual HRESULT get_Id(GUID* id) = 0;
    // When the change was decided, UTC.
    virtual HRESULT get_Timestamp(FILETIME* timestamp) = 0;
    virtual HRESULT put_Timestamp(const FILETIME* timestamp) = 0;
    // VARIANT_TRUE when vetoed.
    virtual HRESULT get_Vetoed(VARIANT_BOOL* vetoed) = 0;
    // Any non-zero value vetoes the change.
    virtual HRESULT put_Vetoed(VARIANT_BOOL vetoed) = 0;
};

// A script: its text, its name and its language.
struct IScript : IUnknown {
    static constexpr IID kIID = MakeGuid("971E2E69-526A-49F0-8565-491D2309BF56");
    using Base = IUnknown;
    // The getters hand out new copies.
    virtual HRESULT get_Text(BSTR* text) = 0;
    virtual HRESULT put_Text(const BSTR& text) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(const BSTR& name) = 0;
    virtual HRESULT get_ScriptLang(std::int32_t* language) = 0;
    virtual HRESULT put_ScriptLang(std::int32_t language) = 0;
};

// The service's object over one configured state-change script.
struct IStateChangeScript : IScript {
    static constexpr IID kIID = MakeGuid("5FE64123-9343-4754-AC6B-25D1D87F8BEC");
    using Base = IScript;
};

// An application-protection script: the save script (IScript), and what restores
// and recognises the application.
struct IDocumentScript : IScript {
    static constexpr IID kIID = MakeGuid("4A6E7FB7-8C1D-4B23-841C-33B72A000641");
    using Base = IScript;
    virtual HRESULT get_AppFriendlyName(BSTR* name) = 0;
    virtual HRESULT put_AppFriendlyName(const BSTR& name) = 0;
    virtual HRESULT get_RestoreScriptName(BSTR* name) = 0;
    virtual HRESULT put_RestoreScriptName(const BSTR& name) = 0;
    virtual HRESULT get_RestoreScriptText(BSTR* text) = 0;
    virtual HRESULT put_RestoreScriptText(const BSTR& text) = 0;
    // A getter hands out a new array of BSTR; a setter adds every string of the
    // array to the set (it does not clear it first).
    virtual HRESULT get_ExeImagePatterns(std::unique_ptr<SAFEARRAY>* patterns) = 0;
    virtual HRESULT put_ExeImagePatterns(const SAFEARRAY* patterns) = 0;
    virtual HRESULT get_WindowTitlePatterns(std::unique_ptr<SAFEARRAY>* patterns) = 0;
    virtual HRESULT put_WindowTitlePatterns(const SAFEARRAY* patterns) = 0;
    virtual HRESULT get_WindowClassPatterns(std::unique_ptr<SAFEARRAY>* patterns) = 0;
    virtual HRESULT put_WindowClassPatterns(const SAFEARRAY* patterns) = 0;
    virtual HRESULT get_RestoreScriptLang(std::int32_t* language) = 0;
    virtual HRESULT put_RestoreScriptLang(std::int32_t language) = 0;
    // The _STATE_CHANGE_TYPE bits the script runs for.
    virtual HRESULT get_StateChanges(std::int32_t* mask) = 0;
    virtual HRESULT put_StateChanges(std::int32_t mask) = 0;
};

struct IStateChangeScriptCollection : IUnknown {
    static constexpr IID kIID = MakeGuid("B44B47C4-1D5B-4A3F-9D25-FECF06755851");
    using Base = IUnknown;
    virtual HRESULT get_Count(std::int32_t* count) = 0;
    // E_INVALIDARG for an index below 0 or not below the count.
    virtual HRESULT get_Item(std::int32_t index, IStateChangeScript** item) = 0;
    virtual HRESULT Add(IStateChangeScript* item) = 0;
};

struct IDocumentScriptCollection : IUnknown {
    static constexpr IID kIID = MakeGuid("D0011A66-8083-4138-96EA-DD7B83BE88C9");
    using Base = IUnknown;
    virtual HRESULT get_Count(std::int32_t* count) = 0;
    virtual HRESULT get_Item(std::int32_t index, IDocumentScript** item) = 0;
    virtual HRESULT Add(IDocumentScript* item) = 0;
};

// The limits a script object keeps (UTF-16 units): a script's text 4 MiB, a
// pattern 511 units, an array 1024 patterns.
inline constexpr std::size_t kMaxScriptTextUnits = 2u * 1024 * 1024;
inline constexpr std::size_t kMaxPatternUnits = 511;
inline constexpr std::size_t kMaxPatternsPerArray = 1024;

// The 40-byte record of a query on the wire (the message pointer's place zero;
// the message travels beside it), and back.
inline constexpr std::size_t kStateChangeQueryRecordSize = 40;

// Registers the proxies and stubs of these interfaces with the remoting layer;
// once is enough, more is harmless.
void RegisterStateChangeInterfaces();
