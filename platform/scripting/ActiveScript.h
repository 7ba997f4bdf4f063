#pragma once
// Active Scripting: the interfaces through which a host runs script text in a language
// engine and hands it objects, and the engine classes of the class table.
//
// A host creates an engine by CLSID (CoCreateInstance for IActiveScript), gives it a
// site (SetScriptSite), starts it (IActiveScriptParse::InitNew), names the objects
// scripts may use (AddNamedItem; the engine asks the site for each object with
// GetItemInfo when a script first uses it), parses text (ParseScriptText) and runs it
// (SetScriptState(SCRIPTSTATE_CONNECTED) runs the global code of every block parsed so
// far before it returns; a block parsed while connected runs at once). Errors go to the
// site's OnScriptError and the call returns SCRIPT_E_REPORTED. Close ends the engine:
// its script state and the objects it holds are released.
//
// An engine is used on the thread that created it; only InterruptScriptThread may be
// called from another thread. An interrupted script stops at its next check whatever
// it catches (try/catch, On Error), reports the error given to InterruptScriptThread,
// and any further run of that engine stops the same way. A call into a host object is
// not interrupted: the script stops once the call returns.
//
// Engines are registered by RegisterScriptEngines (ScriptEngines.h).
#include <string_view>

#include "platform/com/Dispatch.h"

using SCRIPTSTATE = int;
inline constexpr SCRIPTSTATE SCRIPTSTATE_UNINITIALIZED = 0;
inline constexpr SCRIPTSTATE SCRIPTSTATE_STARTED = 1;
inline constexpr SCRIPTSTATE SCRIPTSTATE_CONNECTED = 2;
inline constexpr SCRIPTSTATE SCRIPTSTATE_DISCONNECTED = 3;
inline constexpr SCRIPTSTATE SCRIPTSTATE_CLOSED = 4;
inline constexpr SCRIPTSTATE SCRIPTSTATE_INITIALIZED = 5;

// AddNamedItem flags. Only a visible item is a name scripts can use.
inline constexpr DWORD SCRIPTITEM_ISVISIBLE = 0x02;
inline constexpr DWORD SCRIPTITEM_ISSOURCE = 0x04;
inline constexpr DWORD SCRIPTITEM_ISPERSISTENT = 0x40;

// ParseScriptText flags.
inline constexpr DWORD SCRIPTTEXT_ISVISIBLE = 0x02;
inline constexpr DWORD SCRIPTTEXT_ISPERSISTENT = 0x40;

// GetItemInfo masks.
inline constexpr DWORD SCRIPTINFO_IUNKNOWN = 0x1;
inline constexpr DWORD SCRIPTINFO_ITYPEINFO = 0x2;

using SCRIPTTHREADID = DWORD;
inline constexpr SCRIPTTHREADID SCRIPTTHREADID_CURRENT = static_cast<SCRIPTTHREADID>(-1);
inline constexpr SCRIPTTHREADID SCRIPTTHREADID_BASE = static_cast<SCRIPTTHREADID>(-2);
inline constexpr SCRIPTTHREADID SCRIPTTHREADID_ALL = static_cast<SCRIPTTHREADID>(-3);

inline constexpr DWORD SCRIPTINTERRUPT_DEBUG = 0x1;
inline constexpr DWORD SCRIPTINTERRUPT_RAISEEXCEPTION = 0x2;

// The engine has reported the error to the site already.
inline constexpr HRESULT SCRIPT_E_REPORTED = static_cast<HRESULT>(0x80020101u);

inline constexpr CLSID CLSID_VBScript = MakeGuid("{B54F3741-5B07-11CF-A4B0-00AA004A55E8}");
inline constexpr CLSID CLSID_JScript = MakeGuid("{F414C260-6AC0-11CF-B6D1-00AA00BBBB58}");

// Type information is never handed out here: GetItemInfo gives a null one.
struct ITypeInfo : IUnknown {
    static constexpr IID kIID = MakeGuid("00020401-0000-0000-C000-000000000046");
    using Base = IUnknown;
};

// One error of a script, as the engine hands it to the site.
struct IActiveScriptError : IUnknown {
    static constexpr IID kIID = MakeGuid("EAE1BA61-A4ED-11CF-8F20-00805F2CD064");
    using Base = IUnknown;

    // Source ("JScript runtime error", or the host object's own), description and
    // scode of the error.
    virtual HRESULT GetExceptionInfo(EXCEPINFO* excepInfo) = 0;
    // Line: the block's starting line plus the zero-based index of the line in the
    // block; character: zero-based. Both 0 when unknown.
    virtual HRESULT GetSourcePosition(DWORD* sourceContext, ULONG* lineNumber, LONG* characterPosition) = 0;
    virtual HRESULT GetSourceLineText(BSTR* sourceLine) = 0;
};

struct IActiveScriptSite : IUnknown {
    static constexpr IID kIID = MakeGuid("DB01A1E3-A42B-11CF-8F20-00805F2CD064");
    using Base = IUnknown;

    virtual HRESULT GetLCID(LCID* lcid) = 0;
    // The object of a named item (mask SCRIPTINFO_IUNKNOWN) with a reference for the
    // engine; TYPE_E_ELEMENTNOTFOUND for a name the site does not know.
    virtual HRESULT GetItemInfo(const char16_t* name, DWORD returnMask, IUnknown** item, ITypeInfo** typeInfo) = 0;
    virtual HRESULT GetDocVersionString(BSTR* version) = 0;
    virtual HRESULT OnScriptTerminate(const VARIANT* result, const EXCEPINFO* excepInfo) = 0;
    virtual HRESULT OnStateChange(SCRIPTSTATE state) = 0;
    virtual HRESULT OnScriptError(IActiveScriptError* error) = 0;
    virtual HRESULT OnEnterScript() = 0;
    virtual HRESULT OnLeaveScript() = 0;
};

struct IActiveScript : IUnknown {
    static constexpr IID kIID = MakeGuid("BB1A2AE1-A4F9-11CF-8F20-00805F2CD064");
    using Base = IUnknown;

    // E_POINTER for null, E_UNEXPECTED when a site is set already or the engine is closed.
    virtual HRESULT SetScriptSite(IActiveScriptSite* site) = 0;
    // SCRIPTSTATE_STARTED or SCRIPTSTATE_CONNECTED run the blocks not run yet (E_NOTIMPL
    // for any other state; E_UNEXPECTED before InitNew or after Close).
    virtual HRESULT SetScriptState(SCRIPTSTATE state) = 0;
    virtual HRESULT GetScriptState(SCRIPTSTATE* state) = 0;
    // Releases the script state, the site and the named items' objects. The engine
    // cannot be started again.
    virtual HRESULT Close() = 0;
    // E_INVALIDARG for a null or empty name or one added already (the first stays).
    virtual HRESULT AddNamedItem(const char16_t* name, DWORD flags) = 0;
    // May be called from any thread. excepInfo (may be null: E_ABORT) is the error the
    // stopped script reports. The thread id and the flags are accepted as given: an
    // engine runs one script thread, and the script never handles the interruption.
    virtual HRESULT InterruptScriptThread(SCRIPTTHREADID thread, const EXCEPINFO* excepInfo, DWORD flags) = 0;
};

// The 64-bit form of IActiveScriptParse.
struct IActiveScriptParse : IUnknown {
    static constexpr IID kIID = MakeGuid("C7EF7658-E1EE-480E-97EA-D52CB4D76D17");
    using Base = IUnknown;

    // Makes the engine's script state; E_UNEXPECTED when done already or closed.
    virtual HRESULT InitNew() = 0;
    // Compiles a block of global code. itemName must be null (E_NOTIMPL otherwise);
    // context, delimiter, flags and the result are not used. A syntax error is
    // reported to the site (SCRIPT_E_REPORTED) and nothing of the block is kept.
    virtual HRESULT ParseScriptText(const char16_t* code, const char16_t* itemName, IUnknown* context,
                                    const char16_t* delimiter, std::uint64_t sourceContextCookie,
                                    ULONG startingLineNumber, DWORD flags, VARIANT* result,
                                    EXCEPINFO* excepInfo) = 0;
};
