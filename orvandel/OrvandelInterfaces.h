#pragma once
// The desktop automation library's interfaces and classes, as scripts and the
// scripting library see them. Every interface is dual: scripts reach each member
// by name through IDispatch (by the DISPIDs noted), C++ callers through the
// methods, which come in DISPID order (a property's get before its put).
#include <cstdint>

#include "platform/com/Dispatch.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

struct IOSProcess;
struct IProcessCollection;
struct IEnumProcessCollection;
struct IOSWindow;
struct IWindowCollection;
struct IEnumWindowCollection;
struct IOSMenu;
struct IEnumMenu;
struct IOSMenuItem;
struct IMouse;
struct IKeyboard;

// Missing (1), GetAllProcesses (2), FindProcessesByName (3),
// FindProcessesByWindowTitle (4), FindProcessByPID (5), GetMouse (6),
// GetKeyboard (7), Sleep (8), CreateGUID (9), DesktopWindow (10).
struct ILogonSession : IDispatch {
    static constexpr IID kIID = MakeGuid("6E47288F-4003-424F-A34E-0E1504DEF301");
    using Base = IDispatch;
    virtual HRESULT get_Missing(VARIANT* value) = 0;
    virtual HRESULT GetAllProcesses(IProcessCollection** processes) = 0;
    virtual HRESULT FindProcessesByName(const BSTR& expr, const VARIANT& regExp, IProcessCollection** processes) = 0;
    virtual HRESULT FindProcessesByWindowTitle(const BSTR& expr, const VARIANT& regExp,
                                               IProcessCollection** processes) = 0;
    virtual HRESULT FindProcessByPID(ULONG pid, IOSProcess** process) = 0;
    virtual HRESULT GetMouse(IMouse** mouse) = 0;
    virtual HRESULT GetKeyboard(IKeyboard** keyboard) = 0;
    virtual HRESULT Sleep(ULONG milliseconds) = 0;
    virtual HRESULT CreateGUID(BSTR* guid) = 0;
    virtual HRESULT get_DesktopWindow(IOSWindow** window) = 0;
};

// PID (1), Name (2), FilePath (3), DismissAllDialogs (4), GetWindows (5),
// FindWindowsByAccName (6), FindWindowsByAccRole (7), FindWindowsByAccState (8),
// FindWindowsByAccValue (9), FindWindowsByClass (10), FindWindowsByText (11),
// Terminate (12), Running (13), RunFromNetwork (14).
struct IOSProcess : IDispatch {
    static constexpr IID kIID = MakeGuid("73A1D0C2-B4DE-4119-AFD8-106A02C3661F");
    using Base = IDispatch;
    virtual HRESULT get_PID(ULONG* pid) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_FilePath(BSTR* path) = 0;
    virtual HRESULT DismissAllDialogs(const VARIANT& winClass, const VARIANT& regExp) = 0;
    virtual HRESULT GetWindows(IWindowCollection** windows) = 0;
    virtual HRESULT FindWindowsByAccName(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FindWindowsByAccRole(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FindWindowsByAccState(const VARIANT& state, IWindowCollection** windows) = 0;
    virtual HRESULT FindWindowsByAccValue(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FindWindowsByClass(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FindWindowsByText(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT Terminate() = 0;
    virtual HRESULT get_Running(VARIANT_BOOL* running) = 0;
    virtual HRESULT get_RunFromNetwork(VARIANT_BOOL* network) = 0;
};

// Count (1), Item (2), GetEnumerator (3), FilterByName (4).
struct IProcessCollection : IDispatch {
    static constexpr IID kIID = MakeGuid("3F5CCE45-2F49-47E1-B4CD-771567FFC6B2");
    using Base = IDispatch;
    virtual HRESULT Count(ULONG* count) = 0;
    virtual HRESULT Item(ULONG index, IOSProcess** item) = 0;
    virtual HRESULT GetEnumerator(IEnumProcessCollection** enumerator) = 0;
    virtual HRESULT FilterByName(const BSTR& expr, const VARIANT& regExp, IProcessCollection** processes) = 0;
};

// Current (1), MoveNext (2): the first item is current before the first MoveNext.
struct IEnumProcessCollection : IDispatch {
    static constexpr IID kIID = MakeGuid("5874F812-6564-4DC8-8B1E-B16CD4A310E5");
    using Base = IDispatch;
    using ItemType = IOSProcess;
    virtual HRESULT get_Current(IOSProcess** item) = 0;
    virtual HRESULT MoveNext(VARIANT_BOOL* more) = 0;
};

// AccName (1), AccRole (2), AccState (3), AccValue (4), Class (5), HWND (6),
// Text (7, get and put), Activate (9), ClickButton (10), Dismiss (11),
// GetMenu (12), GetMenuItemByPath (13), GetChildWindows (14), SelectItem (15),
// SetChecked (16), Minimize (17), SendChars (18), SendBackspace (19),
// SendDelete (20).
struct IOSWindow : IDispatch {
    static constexpr IID kIID = MakeGuid("2CFD81F9-820C-4296-82C6-6DF1FB2E711D");
    using Base = IDispatch;
    virtual HRESULT get_AccName(BSTR* name) = 0;
    virtual HRESULT get_AccRole(BSTR* role) = 0;
    virtual HRESULT get_AccState(VARIANT* state) = 0;
    virtual HRESULT get_AccValue(BSTR* value) = 0;
    virtual HRESULT get_Class(BSTR* className) = 0;
    virtual HRESULT get_HWND(std::uint64_t* handle) = 0;
    virtual HRESULT get_Text(BSTR* text) = 0;
    virtual HRESULT put_Text(const BSTR& text) = 0;
    virtual HRESULT Activate(VARIANT_BOOL* result) = 0;
    virtual HRESULT ClickButton() = 0;
    virtual HRESULT Dismiss() = 0;
    virtual HRESULT GetMenu(IOSMenu** menu) = 0;
    virtual HRESULT GetMenuItemByPath(const BSTR& path, IOSMenuItem** item) = 0;
    virtual HRESULT GetChildWindows(IWindowCollection** windows) = 0;
    virtual HRESULT SelectItem(const VARIANT& item, VARIANT_BOOL* result) = 0;
    virtual HRESULT SetChecked(VARIANT_BOOL checked, VARIANT_BOOL* result) = 0;
    virtual HRESULT Minimize(VARIANT_BOOL* result) = 0;
    virtual HRESULT SendChars(const BSTR& text) = 0;
    virtual HRESULT SendBackspace() = 0;
    virtual HRESULT SendDelete() = 0;
};

// Count (1), Item (2), GetEnumerator (3), FilterByClass (4), FilterByText (5),
// FilterByAccState (6), FilterByAccName (7), FilterByAccValue (8),
// FilterByAccRole (9).
struct IWindowCollection : IDispatch {
    static constexpr IID kIID = MakeGuid("E324808B-1DD7-414D-8B53-8A7714358B39");
    using Base = IDispatch;
    virtual HRESULT Count(ULONG* count) = 0;
    virtual HRESULT Item(ULONG index, IOSWindow** item) = 0;
    virtual HRESULT GetEnumerator(IEnumWindowCollection** enumerator) = 0;
    virtual HRESULT FilterByClass(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FilterByText(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FilterByAccState(const VARIANT& state, IWindowCollection** windows) = 0;
    virtual HRESULT FilterByAccName(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FilterByAccValue(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
    virtual HRESULT FilterByAccRole(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) = 0;
};

// Current (1), MoveNext (2).
struct IEnumWindowCollection : IDispatch {
    static constexpr IID kIID = MakeGuid("BAAF642C-727A-482E-A630-EACA768F82A0");
    using Base = IDispatch;
    using ItemType = IOSWindow;
    virtual HRESULT get_Current(IOSWindow** item) = 0;
    virtual HRESULT MoveNext(VARIANT_BOOL* more) = 0;
};

// Count (1), Item (2), FindMenuItem (3), GetEnumerator (4).
struct IOSMenu : IDispatch {
    static constexpr IID kIID = MakeGuid("DC25F686-48C8-47B8-9E22-2AD0266050C4");
    using Base = IDispatch;
    virtual HRESULT Count(ULONG* count) = 0;
    virtual HRESULT Item(ULONG index, IOSMenuItem** item) = 0;
    virtual HRESULT FindMenuItem(const VARIANT& criteria, IOSMenuItem** item) = 0;
    virtual HRESULT GetEnumerator(IEnumMenu** enumerator) = 0;
};

// Current (1), MoveNext (2).
struct IEnumMenu : IDispatch {
    static constexpr IID kIID = MakeGuid("28E42B36-8445-482E-98EA-DCD9ED9E65C4");
    using Base = IDispatch;
    using ItemType = IOSMenuItem;
    virtual HRESULT get_Current(IOSMenuItem** item) = 0;
    virtual HRESULT MoveNext(VARIANT_BOOL* more) = 0;
};

// ID (1), Position (2), Text (3), GetMenu (4), Select (5), Checked (6),
// FindMenuItem (7).
struct IOSMenuItem : IDispatch {
    static constexpr IID kIID = MakeGuid("6770BFB3-3B26-437B-A0A2-6D56B4C7C174");
    using Base = IDispatch;
    virtual HRESULT get_ID(ULONG* id) = 0;
    virtual HRESULT get_Position(LONG* position) = 0;
    virtual HRESULT get_Text(BSTR* text) = 0;
    virtual HRESULT GetMenu(IOSMenu** menu) = 0;
    virtual HRESULT Select(VARIANT_BOOL waitForReturn) = 0;
    virtual HRESULT get_Checked(VARIANT_BOOL* checked) = 0;
    virtual HRESULT FindMenuItem(const VARIANT& criteria, IOSMenuItem** item) = 0;
};

// SetMousePosition (1), LeftButtonDown (2), LeftButtonUp (3).
struct IMouse : IDispatch {
    static constexpr IID kIID = MakeGuid("789CA48A-D6A9-478A-835A-DE91F2AC77F1");
    using Base = IDispatch;
    virtual HRESULT SetMousePosition(LONG x, LONG y, const VARIANT& relativeTo) = 0;
    virtual HRESULT LeftButtonDown() = 0;
    virtual HRESULT LeftButtonUp() = 0;
};

// SendKeys (1), SendText (2); the wait argument is optional.
struct IKeyboard : IDispatch {
    static constexpr IID kIID = MakeGuid("39DCF8EA-63CC-4B3E-900B-F18155A5AC14");
    using Base = IDispatch;
    virtual HRESULT SendKeys(const BSTR& keys, const VARIANT& wait) = 0;
    virtual HRESULT SendText(const BSTR& text, const VARIANT& wait) = 0;
};

inline constexpr CLSID CLSID_LogonSession = MakeGuid("8BC29B83-96B4-4555-8E00-B31EAB940978");
inline constexpr CLSID CLSID_OSProcess = MakeGuid("05557C56-CF4E-4D90-9CC0-2DCF2A507B14");
inline constexpr CLSID CLSID_ProcessCollection = MakeGuid("F2F2271F-3A0E-4B4E-8AC5-87EE3A47F1C5");
inline constexpr CLSID CLSID_EnumProcessCollection = MakeGuid("576776C0-F579-48D3-92E2-AF557FBCEC6C");
inline constexpr CLSID CLSID_OSWindow = MakeGuid("3B63E398-10E5-4D4F-A09F-45EC3E0B6392");
inline constexpr CLSID CLSID_WindowCollection = MakeGuid("68CFE6CB-C65A-4A1C-B765-3F5745E4A3F6");
inline constexpr CLSID CLSID_EnumWindowCollection = MakeGuid("25A78B8F-E1EB-4063-9E99-BF6AE6C5166C");
inline constexpr CLSID CLSID_OSMenu = MakeGuid("70F958E5-3131-449F-9ED7-4AB1BF141712");
inline constexpr CLSID CLSID_EnumMenu = MakeGuid("FC411812-54BE-45BE-AF17-1E60A70D1C5C");
inline constexpr CLSID CLSID_OSMenuItem = MakeGuid("DAAC3B1D-B0BC-4710-9B97-91F02F6782CC");
inline constexpr CLSID CLSID_Mouse = MakeGuid("27CCD0F7-2193-4092-BA88-669250BC3120");
inline constexpr CLSID CLSID_Keyboard = MakeGuid("C03A1D4B-1165-4533-88DB-8C76DF1C0050");

inline constexpr GUID LIBID_OrvandelLib = MakeGuid("8FAD6CA3-F907-4503-9560-DFFF92144C68");
inline constexpr GUID APPID_Orvandel = MakeGuid("5388829D-86D3-4F66-A5ED-9174873CAE50");
