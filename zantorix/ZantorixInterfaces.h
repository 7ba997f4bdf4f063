#pragma once
// The COM interfaces and classes that scripts and clients see: the document store
// of a save script, saved documents and their collection, the arguments of a
// restore script, and the script state. Every interface is dual: scripts reach
// each member by name through IDispatch (by the DISPIDs below), C++ callers
// through the methods, which come in DISPID order.
//
// The desktop automation library's session and process objects are its own
// (orvandel/OrvandelInterfaces.h): this library creates the session by class id
// and passes the process on to scripts.
#include <cstdint>

#include "orvandel/OrvandelInterfaces.h"

#include "platform/com/Dispatch.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

struct ISavedDocument;
struct ISavedDocumentCollection;

// DocumentStore: GetNew (1), LogMessage (2), VetoTransition (3).
struct IDocumentStore : IDispatch {
    static constexpr IID kIID = MakeGuid("34F3B8F3-D238-456D-9553-8FC0EB26C4C6");
    using Base = IDispatch;
    // extension: a missing argument (plat::MissingArgument) leaves the document's
    // own extension.
    virtual HRESULT GetNew(const BSTR& docName, const BSTR& originalDocPath, const VARIANT& fileExtension,
                           BSTR* retPath) = 0;
    virtual HRESULT LogMessage(std::uint16_t level, const BSTR* message) = 0;
    virtual HRESULT VetoTransition() = 0;
};

// ScriptState: CurrentUser (1).
struct IScriptState : IDispatch {
    static constexpr IID kIID = MakeGuid("A4B8D986-DDF1-4B46-AED6-7BB0919C3D55");
    using Base = IDispatch;
    virtual HRESULT get_CurrentUser(BSTR* value) = 0;
};

// SavedDocument: Name (1), OriginalPath (2), TempPath (3), AppExeName (4),
// AppFriendlyName (5), SaveTime (6), IsRecovered (7), SaveScriptName (8),
// RestoreScriptName (9).
struct ISavedDocument : IDispatch {
    static constexpr IID kIID = MakeGuid("ECF262BC-E82A-4299-80A8-7C206E32EF05");
    using Base = IDispatch;
    virtual HRESULT get_Name(BSTR* value) = 0;
    virtual HRESULT get_OriginalPath(BSTR* value) = 0;
    virtual HRESULT get_TempPath(BSTR* value) = 0;
    virtual HRESULT get_AppExeName(BSTR* value) = 0;
    virtual HRESULT get_AppFriendlyName(BSTR* value) = 0;
    virtual HRESULT get_SaveTime(VARIANT* timestamp) = 0;
    virtual HRESULT get_IsRecovered(LONG* recovered) = 0;
    virtual HRESULT get_SaveScriptName(BSTR* value) = 0;
    virtual HRESULT get_RestoreScriptName(BSTR* value) = 0;
};

// SavedDocumentCollection: Item (1), from index 0, and Count (2).
struct ISavedDocumentCollection : IDispatch {
    static constexpr IID kIID = MakeGuid("C89CF1BD-B811-462C-A0B1-109369D88D6B");
    using Base = IDispatch;
    virtual HRESULT Item(ULONG index, ISavedDocument** item) = 0;
    virtual HRESULT Count(ULONG* count) = 0;
};

// KestrovaRestoreScriptArgs: RestoreDocuments (1).
struct IKestrovaRestoreScriptArgs : IDispatch {
    static constexpr IID kIID = MakeGuid("59627F6B-1841-46C0-80CE-F8290F0C7D47");
    using Base = IDispatch;
    virtual HRESULT get_RestoreDocuments(ISavedDocumentCollection** documents) = 0;
};

inline constexpr CLSID CLSID_DocumentStore = MakeGuid("A1273968-1D3F-4A94-AA3A-1082E73A8CC2");
inline constexpr CLSID CLSID_ScriptState = MakeGuid("36D42448-8330-4B5F-9578-D69BE9E92BF7");
inline constexpr CLSID CLSID_SavedDocument = MakeGuid("B9EE7CB2-8DE7-451C-8364-8A7DAF5F751A");
inline constexpr CLSID CLSID_SavedDocumentCollection = MakeGuid("CBEC6036-9DB2-4240-A191-5DB16F1D5D7F");
inline constexpr CLSID CLSID_KestrovaRestoreScriptArgs = MakeGuid("C3FA7360-5835-4C01-AA85-5A45E9F4D607");
