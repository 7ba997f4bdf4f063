#pragma once
// A document store: one folder per power-state change, below "Kestrova Saved
// Documents" in the user's documents folder, named by the local time the store
// was made. It hands save scripts unique file names for the documents they
// save and rewrites the folder's information file (info.xml) after each.
//
// Names and extensions come from scripts, which take them from window titles,
// so a reserved path never leaves the store's folder: only a name's last
// component counts, control characters are replaced, "." and ".." refused, the
// length capped, and the extension must be a short plain suffix.
//
// No lock: a store is used by the thread of the operation that made it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "platform/base/Clock.h"
#include "zantorix/Guid.h"
#include "zantorix/InternalSavedDocument.h"

class CDocumentStore;
struct IDocumentStore;
struct ISavedDocument;
struct ISavedDocumentCollection;

// The path with links, "." and ".." resolved, or nothing with the errno of the
// failure (a file that is not there, or cannot be reached).
std::optional<std::u16string> ResolveRealPath(const std::u16string& path, int& error);

class CInternalDocumentStore {
public:
    static constexpr const char16_t* kBaseFolderName = u"Kestrova Saved Documents";
    // At most this many characters after the dot.
    static constexpr std::size_t kMaxExtensionUnits = 32;
    // Numbered names tried before a reservation gives up.
    static constexpr std::uint32_t kMaxUniqueTries = 10000;

    using DocumentList = std::vector<std::unique_ptr<CInternalSavedDocument>>;

    // A new GUID. The folder's name is taken from the clock (the process clock
    // when null) now; nothing is created before the first reservation.
    explicit CInternalDocumentStore(const plat::IClock* clock = nullptr);
    explicit CInternalDocumentStore(const GUID& guid, const plat::IClock* clock = nullptr);
    explicit CInternalDocumentStore(const CGuid& guid, const plat::IClock* clock = nullptr);
    // Detaches the COM objects made for it: a script that kept one gets errors.
    ~CInternalDocumentStore();
    CInternalDocumentStore(const CInternalDocumentStore&) = delete;
    CInternalDocumentStore& operator=(const CInternalDocumentStore&) = delete;

    // Computes the folder's path once.
    void Init();
    // Binds the store to the folder it was read back from: the folder is then the
    // store's own, and nothing else is computed.
    void SetStorageDirectory(const std::u16string& folder);
    // The folder of all stores; raises "SHGetFolderPath" when the documents
    // folder is not available.
    static void GetBaseDirectory(std::u16string& folder);

    // The folder's path, created first (with its parents) when asked. Before
    // Init a sanity failure.
    HRESULT GetStorageDirectory(std::u16string& folder, bool create);
    // "info" and the extension in the folder; E_FAIL before Init.
    HRESULT GetInfoFilePath(std::u16string& path, const std::u16string& extension) const;
    // Rewrites the information file whole, with the state change of the
    // instance the store was given.
    HRESULT WriteInfoFile();

    // Copied into every document reserved from now on.
    HRESULT SetCurrentAppInfo(const std::u16string& imageName, const std::u16string& friendlyName,
                              const std::u16string& appPath);
    // The script that saves from now on: every document reserved from now on
    // carries it (names of the save and restore scripts, restore language).
    HRESULT SetCurrentScript(const CDocumentScript& script);
    // Reserves a unique path in the folder for a document (either name may be
    // null) and records it. E_INVALIDARG for a name of "." or ".." or an
    // extension that is no plain suffix; E_FAIL when no unique name is found. A
    // failed write of the information file is returned with the reservation kept.
    HRESULT GetNewDocumentPath(const char16_t* docName, const char16_t* originalPath, const std::u16string& extension,
                               std::u16string& path);

    const DocumentList& GetSavedDocumentList() const noexcept { return m_documents; }
    void AppendSavedDocument(std::unique_ptr<CInternalSavedDocument> document);
    // Drops the records the predicate refuses, keeping the order of the rest.
    template <typename Keep> void KeepSavedDocuments(Keep keep)
    {
        std::erase_if(m_documents, [&keep](const std::unique_ptr<CInternalSavedDocument>& d) { return !keep(*d); });
    }
    // A record whose status is not recovered.
    bool HasUnrecoveredDocuments() const;

    HRESULT GetGuid(CGuid& guid) const;
    // A new GUID, and a folder name from the clock now.
    HRESULT SetGuid(const CGuid& guid);

    HRESULT GetStateChangeInstance(IStateChangeInstance** instance) const;
    HRESULT SetStateChangeInstance(IStateChangeInstance* instance);

    // A new DocumentStore object that works on this store while it exists.
    HRESULT CreateDocumentStoreCOMObject(IDocumentStore** out);
    // A new collection of copies of the records, in order. E_POINTER for null.
    HRESULT CreateSavedDocumentCollectionCOMObject(ISavedDocumentCollection** out) const;
    // Appends copies of the records to a collection of this library; E_POINTER
    // for null, E_INVALIDARG for another collection; the first failure ends it.
    HRESULT AddDocumentsToCOMCollection(ISavedDocumentCollection* collection) const;
    // The record whose saved copy is the object's (the same file once links and
    // "." or ".." are resolved): S_OK and the record (the store keeps it), S_FALSE
    // when none is, or when the object's copy no longer exists. E_POINTER for null
    // arguments; the failure to read the object's path or to resolve it.
    HRESULT FindDocument(ISavedDocument* document, CInternalSavedDocument** found) const;

private:
    HRESULT CreateStorageDirectory();
    // A name of the folder not yet taken on disk nor reserved by this store.
    bool EnsureFilenameUnique(std::u16string& name, const std::u16string& extension) const;
    bool IsReserved(const std::u16string& path) const;

    const plat::IClock* m_clock;
    std::u16string m_storageDir;
    bool m_inited = false;
    // The folder is this store's: made by it, or found without another store's
    // information file.
    bool m_claimed = false;
    std::unique_ptr<CGuid> m_guid;
    std::u16string m_appImageName;
    std::u16string m_appFriendlyName;
    std::u16string m_appPath;
    DocumentList m_documents;
    CComPtr<IStateChangeInstance> m_instance;
    CDocumentScript m_script;
    std::vector<CComPtr<CDocumentStore>> m_comObjects;

    QX_CLASS_LOGGER("Zantorix.InternalDocumentStore")
};
