#include "zantorix/ZantorixObjects.h"

#include <functional>
#include <mutex>

#include "common/ErrorDispatcher.h"
#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "platform/base/WinError.h"
#include "platform/com/ClassTable.h"
#include "zantorix/InternalDocumentStore.h"

namespace {

using StoreErrors = CErrorDispatcher<IDocumentStore::kIID>;
using DocumentErrors = CErrorDispatcher<ISavedDocument::kIID>;
using ArgsErrors = CErrorDispatcher<IKestrovaRestoreScriptArgs::kIID>;

constexpr char16_t kNoStore[] = u"No document store is attached to this object.";

HRESULT ReturnString(BSTR* out, const std::u16string& value) noexcept
{
    if (out == nullptr) return DocumentErrors::DispatchError(E_POINTER);
    try {
        *out = BSTR(value);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A getter of the record as a member of the table: its string, or its failure.
template <class Getter>
plat::DispResult StringMember(Getter get)
{
    BSTR value;
    if (const HRESULT hr = get(&value); FAILED(hr)) return hr;
    return VARIANT::FromBstr(std::move(value));
}

} // namespace

// ---- DocumentStore ------------------------------------------------------------

CDocumentStore::CDocumentStore()
    : CDispatchImpl({
          {u"GetNew", 1, DISPATCH_METHOD, 2, 1,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT name, original, extension;
               if (const HRESULT hr = args.Get(0, VT_BSTR, name); FAILED(hr)) return hr;
               if (const HRESULT hr = args.Get(1, VT_BSTR, original); FAILED(hr)) return hr;
               if (args.IsMissing(2)) {
                   extension = plat::MissingArgument();
               } else if (const HRESULT hr = args.Get(2, VT_VARIANT, extension); FAILED(hr)) {
                   return hr;
               }
               BSTR path;
               if (const HRESULT hr = GetNew(name.BstrVal(), original.BstrVal(), extension, &path); FAILED(hr))
                   return hr;
               return VARIANT::FromBstr(std::move(path));
           }},
          {u"LogMessage", 2, DISPATCH_METHOD, 2, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT level, message;
               if (const HRESULT hr = args.Get(0, VT_UI2, level); FAILED(hr)) return hr;
               if (const HRESULT hr = args.Get(1, VT_BSTR, message); FAILED(hr)) return hr;
               return LogMessage(static_cast<std::uint16_t>(level.UIntVal()), &message.BstrVal());
           }},
          {u"VetoTransition", 3, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult { return VetoTransition(); }},
      })
{
}

HRESULT CDocumentStore::GetNew(const BSTR& docName, const BSTR& originalDocPath, const VARIANT& fileExtension,
                               BSTR* retPath)
{
    try {
        LogGlobal(qxlog::Debug(), u"CDocumentStore::GetNew called with szDocName = {0:%s}, szOriginalPath = {1:%s}",
                  docName.View(), originalDocPath.View());
        if (m_store == nullptr) return StoreErrors::DispatchError(E_POINTER, kNoStore);
        if (retPath == nullptr) return StoreErrors::DispatchError(E_INVALIDARG, u"The result pointer is null.");
        std::u16string extension;
        if (!plat::IsMissingArgument(fileExtension)) {
            VARIANT text;
            if (const HRESULT hr = plat::VariantChangeType(&text, &fileExtension, 0, VT_BSTR); FAILED(hr)) {
                LogGlobal(qxlog::Error(), u"Invalid variant type for argument varFileExtension. Acceptable types are "
                                          u"vtMissing and VT_BSTR");
                return hr;
            }
            extension = text.BstrVal().Str();
        }
        std::u16string path;
        if (const HRESULT hr =
                m_store->GetNewDocumentPath(docName.c_str(), originalDocPath.c_str(), extension, path);
            FAILED(hr)) {
            LogGlobal(qxlog::Error(), u"Call to GetNew failed with result code = 0x{0:%x}", hr);
            return StoreErrors::DispatchError(hr);
        }
        LogGlobal(qxlog::Info(), u"New temp document created with path = {0:%s}", path);
        *retPath = BSTR(std::move(path));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return StoreErrors::DispatchError(E_OUTOFMEMORY);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"CDocumentStore::GetNew failed.");
        return StoreErrors::DispatchError(E_FAIL);
    }
}

HRESULT CDocumentStore::LogMessage(std::uint16_t level, const BSTR* message)
{
    log4cxx::LevelPtr logLevel;
    switch (level) {
    case 0:
        logLevel = qxlog::Error();
        break;
    case 2:
        logLevel = qxlog::Info();
        break;
    case 3:
        logLevel = qxlog::Debug();
        break;
    default:
        logLevel = qxlog::Warn();
        break;
    }
    // The text is the script's, not a format.
    qxlog::Log(qxlog::ResolveLogger("Zantorix.Scripts"), logLevel, u"{0:%s}",
               message != nullptr ? message->View() : std::u16string_view());
    return S_OK;
}

HRESULT CDocumentStore::VetoTransition()
{
    if (m_store == nullptr) return StoreErrors::DispatchError(E_FAIL, kNoStore);
    CComPtr<IStateChangeInstance> instance;
    if (const HRESULT hr = m_store->GetStateChangeInstance(instance.Receive()); FAILED(hr)) return hr;
    if (!instance) return E_FAIL;
    if (const HRESULT hr = instance->put_Vetoed(VARIANT_TRUE); FAILED(hr)) {
        LogHResult(QX_HERE, hr, u"Call to put_Vetoed failed.");
        return hr;
    }
    return S_OK;
}

HRESULT CDocumentStore::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IDocumentStore::kIID ? S_OK : S_FALSE;
}

// ---- ScriptState --------------------------------------------------------------

CScriptState::CScriptState()
    : CDispatchImpl({
          {u"CurrentUser", 1, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult { return StringMember([this](BSTR* v) { return get_CurrentUser(v); }); }},
      })
{
}

HRESULT CScriptState::get_CurrentUser(BSTR*) { return E_NOTIMPL; }

HRESULT CScriptState::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IScriptState::kIID ? S_OK : S_FALSE; }

// ---- SavedDocument ------------------------------------------------------------

namespace {
plat::DispMember StringGetter(std::u16string name, DISPID dispid, std::function<HRESULT(BSTR*)> get)
{
    return {std::move(name), dispid, DISPATCH_PROPERTYGET, 0, 0,
            [get = std::move(get)](plat::CDispArgs&) -> plat::DispResult { return StringMember(get); }};
}
} // namespace

CSavedDocument::CSavedDocument()
    : CDispatchImpl({
          StringGetter(u"Name", 1, [this](BSTR* v) { return get_Name(v); }),
          StringGetter(u"OriginalPath", 2, [this](BSTR* v) { return get_OriginalPath(v); }),
          StringGetter(u"TempPath", 3, [this](BSTR* v) { return get_TempPath(v); }),
          StringGetter(u"AppExeName", 4, [this](BSTR* v) { return get_AppExeName(v); }),
          StringGetter(u"AppFriendlyName", 5, [this](BSTR* v) { return get_AppFriendlyName(v); }),
          {u"SaveTime", 6, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT time;
               if (const HRESULT hr = get_SaveTime(&time); FAILED(hr)) return hr;
               return time;
           }},
          {u"IsRecovered", 7, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               LONG recovered = 0;
               if (const HRESULT hr = get_IsRecovered(&recovered); FAILED(hr)) return hr;
               return VARIANT::FromI4(recovered);
           }},
          StringGetter(u"SaveScriptName", 8, [this](BSTR* v) { return get_SaveScriptName(v); }),
          StringGetter(u"RestoreScriptName", 9, [this](BSTR* v) { return get_RestoreScriptName(v); }),
      })
{
}

#define QX_RECORD_STRING(Method, Getter)                                                                             \
    HRESULT CSavedDocument::Method(BSTR* value)                                                                     \
    {                                                                                                               \
        if (value == nullptr) return DocumentErrors::DispatchError(E_POINTER);                                     \
        std::u16string text;                                                                                        \
        try {                                                                                                       \
            m_record.Getter(text);                                                                                  \
        } catch (const std::bad_alloc&) {                                                                           \
            return E_OUTOFMEMORY;                                                                                   \
        }                                                                                                           \
        return ReturnString(value, text);                                                                           \
    }

QX_RECORD_STRING(get_Name, GetDocName)
QX_RECORD_STRING(get_OriginalPath, GetDocOriginalPath)
QX_RECORD_STRING(get_TempPath, GetDocTempPath)
QX_RECORD_STRING(get_AppExeName, GetAppExeImageName)
QX_RECORD_STRING(get_AppFriendlyName, GetAppFriendlyName)
QX_RECORD_STRING(get_SaveScriptName, GetSaveScriptName)
QX_RECORD_STRING(get_RestoreScriptName, GetRestoreScriptName)
#undef QX_RECORD_STRING

HRESULT CSavedDocument::get_SaveTime(VARIANT*) { return E_NOTIMPL; }

HRESULT CSavedDocument::get_IsRecovered(LONG* recovered)
{
    if (recovered == nullptr) return DocumentErrors::DispatchError(E_POINTER);
    *recovered = m_record.GetStatus() == TEMP_DOCUMENT_RECOVERED ? 1 : 0;
    return S_OK;
}

// ---- SavedDocumentCollection --------------------------------------------------

CSavedDocumentCollection::CSavedDocumentCollection()
    : m_table({
          {u"Item", 1, DISPATCH_PROPERTYGET, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT index;
               if (const HRESULT hr = args.Get(0, VT_UI4, index); FAILED(hr)) return hr;
               CComPtr<ISavedDocument> item;
               if (const HRESULT hr = Item(static_cast<ULONG>(index.UIntVal()), item.Receive()); FAILED(hr))
                   return hr;
               return VARIANT::FromDispatch(CComPtr<IUnknown>(item.Get()));
           }},
          {u"Count", 2, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               ULONG count = 0;
               if (const HRESULT hr = Count(&count); FAILED(hr)) return hr;
               return VARIANT::FromUI4(count);
           }},
      })
{
}

HRESULT CSavedDocumentCollection::GetIDsOfNames(REFIID riid, const char16_t* const* rgszNames, UINT cNames, LCID,
                                                DISPID* rgDispId)
{
    return m_table.GetIDsOfNames(riid, rgszNames, cNames, rgDispId);
}

HRESULT CSavedDocumentCollection::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags,
                                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                         UINT* puArgErr)
{
    return m_table.Invoke(dispIdMember, riid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

// ---- KestrovaRestoreScriptArgs ------------------------------------------------

CKestrovaRestoreScriptArgs::CKestrovaRestoreScriptArgs()
    : CDispatchImpl({
          {u"RestoreDocuments", 1, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<ISavedDocumentCollection> documents;
               if (const HRESULT hr = get_RestoreDocuments(documents.Receive()); FAILED(hr)) return hr;
               return VARIANT::FromDispatch(CComPtr<IUnknown>(documents.Get()));
           }},
      })
{
}

HRESULT CKestrovaRestoreScriptArgs::get_RestoreDocuments(ISavedDocumentCollection** documents)
{
    if (documents == nullptr) return ArgsErrors::DispatchError(E_POINTER);
    if (!m_documents) return ArgsErrors::DispatchError(E_FAIL, u"No document has been set for this script.");
    return m_documents.CopyTo(documents);
}

HRESULT CKestrovaRestoreScriptArgs::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IKestrovaRestoreScriptArgs::kIID ? S_OK : S_FALSE;
}

HRESULT CKestrovaRestoreScriptArgs::SetDocument(const CInternalSavedDocument& record)
{
    CComPtr<ISavedDocument> document;
    if (const HRESULT hr = record.CreateSavedDocumentCOMObject(document.Receive()); FAILED(hr)) return hr;
    return SetDocumentObject(document.Get());
}

HRESULT CKestrovaRestoreScriptArgs::SetDocumentObject(ISavedDocument* document)
{
    if (document == nullptr) return E_POINTER;
    try {
        CComPtr<CSavedDocumentCollection> collection = MakeComObject<CSavedDocumentCollection>();
        if (const HRESULT hr = collection->Add(document); FAILED(hr)) return hr;
        m_documents = CComPtr<ISavedDocumentCollection>(collection.Get());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- registration -------------------------------------------------------------

HRESULT RegisterZantorixClasses()
{
    static std::mutex mutex;
    static bool registered = false;
    std::lock_guard lock(mutex);
    if (registered) return S_OK;
    struct Class {
        CLSID clsid;
        const char16_t* progId;
        CComPtr<IClassFactory> factory;
    };
    const Class classes[] = {
        {CLSID_DocumentStore, u"Zantorix.DocumentStore", nullptr},
        {CLSID_ScriptState, u"Zantorix.ScriptState", MakeComObject<plat::CClassFactory<CScriptState>>()},
        {CLSID_SavedDocument, u"Zantorix.SavedDocument", MakeComObject<plat::CClassFactory<CSavedDocument>>()},
        {CLSID_SavedDocumentCollection, u"Zantorix.SavedDocumentCollection",
         MakeComObject<plat::CClassFactory<CSavedDocumentCollection>>()},
        {CLSID_KestrovaRestoreScriptArgs, u"Zantorix.KestrovaRestoreScriptArgs",
         MakeComObject<plat::CClassFactory<CKestrovaRestoreScriptArgs>>()},
    };
    for (const Class& c : classes) {
        DWORD cookie = 0;
        const HRESULT hr = plat::CoRegisterClass(c.clsid, c.progId, c.factory.Get(), &cookie);
        // Another registration of the class (a test's) stands.
        if (FAILED(hr) && hr != CO_E_OBJISREG) return hr;
    }
    registered = true;
    return S_OK;
}
