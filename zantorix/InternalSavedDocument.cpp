#include "zantorix/InternalSavedDocument.h"

#include "common/ErrorReporting.h"
#include "zantorix/ZantorixObjects.h"

HRESULT CInternalSavedDocument::CreateSavedDocumentCOMObject(ISavedDocument** out) const
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        CComPtr<CSavedDocument> object = MakeComObject<CSavedDocument>();
        object->SetRecord(*this);
        CComPtr<ISavedDocument> asInterface(object.Get());
        *out = asInterface.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void CInternalSavedDocument::InitFrom(ISavedDocument* document)
{
    if (document == nullptr) ThrowSanityFailureA(QX_HERE, "Null pDoc argument to CInternalSavedDocument::InitFrom");
    BSTR text;
    if (FAILED(document->get_AppExeName(&text))) ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_AppExeName failed");
    SetAppExeImageName(text.Str());
    if (FAILED(document->get_AppFriendlyName(&text)))
        ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_AppFriendlyName failed");
    SetAppFriendlyName(text.Str());
    if (FAILED(document->get_SaveScriptName(&text)))
        ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_SaveScriptName failed");
    SetSaveScriptName(text.Str());
    if (FAILED(document->get_RestoreScriptName(&text)))
        ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_RestoreScriptName failed");
    SetRestoreScriptName(text.Str());
    if (FAILED(document->get_Name(&text))) ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_Name failed");
    SetDocName(text.Str());
    // A record made from an object must find its file and keep its state.
    if (FAILED(document->get_TempPath(&text))) ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_TempPath failed");
    SetDocTempPath(text.Str());
    if (FAILED(document->get_OriginalPath(&text)))
        ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_OriginalPath failed");
    SetDocOriginalPath(text.Str());
    LONG recovered = 0;
    if (FAILED(document->get_IsRecovered(&recovered)))
        ThrowSanityFailureA(QX_HERE, "ISavedDocument::get_IsRecovered failed");
    SetStatus(recovered != 0 ? TEMP_DOCUMENT_RECOVERED : TEMP_DOCUMENT_NOT_RECOVERED);
}
