#pragma once
// The COM objects of ZantorixInterfaces.h. Failures come back as HRESULTs, with
// COM error information for the interface where a caller (a script) needs the
// reason; no member lets an exception out.
#include <string>

#include "common/Collection.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "zantorix/InternalSavedDocument.h"
#include "zantorix/ZantorixInterfaces.h"

class CInternalDocumentStore;

// The named item "KestrovaDocumentStore" of a save script. It works on the store
// that made it while that store exists; the store detaches it as it goes, and a
// script that kept it then gets errors.
class CDocumentStore final : public plat::CDispatchImpl<IDocumentStore, ISupportErrorInfo> {
public:
    CDocumentStore();

    void Attach(CInternalDocumentStore* store) noexcept { m_store = store; }
    void Detach() noexcept { m_store = nullptr; }

    HRESULT GetNew(const BSTR& docName, const BSTR& originalDocPath, const VARIANT& fileExtension,
                   BSTR* retPath) override;
    // Logs the text as it stands on "Zantorix.Scripts": 0 error, 1 warning,
    // 2 information, 3 debug, anything else warning.
    HRESULT LogMessage(std::uint16_t level, const BSTR* message) override;
    // Sets the store's state-change instance vetoed.
    HRESULT VetoTransition() override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

private:
    CInternalDocumentStore* m_store = nullptr;
};

// Registered for scripts, with no working member.
class CScriptState final : public plat::CDispatchImpl<IScriptState, ISupportErrorInfo> {
public:
    CScriptState();
    HRESULT get_CurrentUser(BSTR* value) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;
};

// A copy of one saved-document record.
class CSavedDocument final : public plat::CDispatchImpl<ISavedDocument> {
public:
    CSavedDocument();

    void SetRecord(const CInternalSavedDocument& record) { m_record = record; }
    const CInternalSavedDocument& GetRecord() const noexcept { return m_record; }

    HRESULT get_Name(BSTR* value) override;
    HRESULT get_OriginalPath(BSTR* value) override;
    HRESULT get_TempPath(BSTR* value) override;
    HRESULT get_AppExeName(BSTR* value) override;
    HRESULT get_AppFriendlyName(BSTR* value) override;
    HRESULT get_SaveTime(VARIANT* timestamp) override;
    // 1 when the document was recovered, else 0.
    HRESULT get_IsRecovered(LONG* recovered) override;
    HRESULT get_SaveScriptName(BSTR* value) override;
    HRESULT get_RestoreScriptName(BSTR* value) override;

private:
    CInternalSavedDocument m_record;
};

// Saved documents in order; the library fills it with Add.
class CSavedDocumentCollection final : public CCollection<ISavedDocumentCollection, ISavedDocument> {
public:
    CSavedDocumentCollection();

    HRESULT GetIDsOfNames(REFIID riid, const char16_t* const* rgszNames, UINT cNames, LCID,
                          DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

private:
    plat::CDispatchTable m_table;
};

// The named item "KestrovaRestoreScriptArgs" of a restore script.
class CKestrovaRestoreScriptArgs final
    : public plat::CDispatchImpl<IKestrovaRestoreScriptArgs, ISupportErrorInfo> {
public:
    CKestrovaRestoreScriptArgs();

    // E_FAIL, with error information, before a document was set.
    HRESULT get_RestoreDocuments(ISavedDocumentCollection** documents) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // The held collection becomes one of this document alone.
    HRESULT SetDocument(const CInternalSavedDocument& record);
    HRESULT SetDocumentObject(ISavedDocument* document);

private:
    CComPtr<ISavedDocumentCollection> m_documents;
};

// Registers the classes with their ProgIDs ("Zantorix.DocumentStore" and the
// others), once per process; DocumentStore has no factory, so only a store makes
// one. S_OK, or the first failure.
HRESULT RegisterZantorixClasses();
