#pragma once
// Reopens one saved document: runs the document's restore script with the named
// item "KestrovaRestoreScriptArgs", whose RestoreDocuments collection holds that
// document, marked recovered. The session agent runs it on its own thread.
//
// The script is put together at the start of each run from the document's
// restore script: its name; its language (from the store's information file
// when the document came as a COM object, which does not carry it); its text
// (when the document does not bring one) from the scripts folder, from the file
// named by the hash of the script's name. A script that cannot be put together
// is recorded as a script error and nothing runs. After a run without a script
// error the store's information file records the document as recovered.
#include <string>

#include "common/QXLog.h"
#include "platform/com/Unknown.h"
#include "zantorix/AsyncScriptOp.h"
#include "zantorix/InternalSavedDocument.h"
#include "zantorix/ZantorixInterfaces.h"

class CRestoreDocumentScriptOp : public CAsyncScriptOp {
    static constexpr char kLoggerName[] = "ScriptExecution.CRestoreDocumentScriptOp";

public:
    explicit CRestoreDocumentScriptOp(const plat::IClock& clock = plat::Clock());
    ~CRestoreDocumentScriptOp() override;

    // Script errors are recorded, not returned: S_OK unless a set-up failed.
    HRESULT Run() override;
    HRESULT AddNamedItems() override;

    const CInternalSavedDocument& GetSavedDocument() const noexcept { return m_document; }
    CInternalSavedDocument& GetSavedDocument() noexcept { return m_document; }
    // The copy from the object; raises for null or a failed read.
    void SetSavedDocument(ISavedDocument* document);
    // A copy of the record; its restore script becomes the operation's script.
    void SetSavedDocument(const CInternalSavedDocument& document);

    // A new restore-arguments object over the copy, for the caller. E_POINTER for
    // null; the creation's failure.
    HRESULT CreateScriptArgsCOMObject(IKestrovaRestoreScriptArgs** out);

    // The error of the last run, if any.
    bool GetErrorInfo(std::u16string& source, std::u16string& description) const;

private:
    // The script to run, or false with the reason recorded as a script error.
    bool BuildRestoreScript(CScript& script);

    CInternalSavedDocument m_document;
    CComPtr<IKestrovaRestoreScriptArgs> m_args;
    CScript m_restoreScript;

    QX_CLASS_LOGGER("ScriptExecution.CRestoreDocumentScriptOp")
};

// Not offered: E_NOTIMPL for any document.
HRESULT SetRestoreDocument(const CInternalSavedDocument& document);
