#pragma once
// The document stores found below the user's saved-documents folder, each read
// back from its information file, newest first by the recorded time of its
// state change. The session agent asks it what was saved, when, and which store
// holds a given saved document.
//
// The folder is the user's, so its contents are outside input: a store whose
// information file cannot be read is left out with a warning (the others are
// still listed), folders reached through symbolic links are skipped, and a
// record whose copy lies outside its own store's folder is dropped.
//
// Thread-safe: a refresh builds a new list and swaps it in; readers get shared
// snapshots that stay valid after the next refresh.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "platform/base/WinTypes.h"
#include "zantorix/DocumentStoreInfo.h"

struct ISavedDocument;
struct ISavedDocumentCollection;

class CDocumentStoreHistory {
public:
    using InfoList = std::vector<std::shared_ptr<const CDocumentStoreInfo>>;

    static CDocumentStoreHistory& GetInstance();

    // Rebuilds the list from disk. A missing base folder gives an empty list.
    // Raises when the documents folder is not known or the folder's listing
    // fails part-way; the previous list then stays.
    void Refresh();
    // These refresh once when never refreshed.
    bool HasUnrecoveredDocuments();
    // The newest recorded time (zero when none); whether there is one.
    bool GetLastDocumentSaveTime(FILETIME& time);
    InfoList GetSavedDocumentInfos();

    // The store whose folder holds the document's copy (folders compared as
    // resolved paths, exactly): S_OK and the store, S_FALSE when none does.
    // E_POINTER for null arguments; the failure to read the document's path or
    // to resolve a folder. Does not refresh.
    HRESULT GetDocumentStoreInfoForDocument(ISavedDocument* document, std::shared_ptr<const CDocumentStoreInfo>* info);
    // A new collection of every record of every store, in list order. E_POINTER
    // for null; the first failure, with the out pointer null. Does not refresh.
    HRESULT CreateSavedDocumentCollectionCOMObject(ISavedDocumentCollection** out);

    // A copy of the record whose copy lies at the path (resolved); false when no
    // store of the list holds it.
    bool FindSavedDocument(const std::u16string& tempPath, CInternalSavedDocument& record);
    // Rewrites the information file of the store that holds the path's record,
    // read afresh from disk, with that record recovered. S_FALSE when no store of
    // the list holds it; the write's failure as an HRESULT.
    HRESULT MarkDocumentRecovered(const std::u16string& tempPath);

    CDocumentStoreHistory(const CDocumentStoreHistory&) = delete;
    CDocumentStoreHistory& operator=(const CDocumentStoreHistory&) = delete;

private:
    CDocumentStoreHistory() = default;
    void Init();
    InfoList Snapshot() const;
    // The list entry whose folder is the given resolved folder.
    std::shared_ptr<const CDocumentStoreInfo> FindStoreByFolder(const std::u16string& resolvedFolder) const;

    mutable std::mutex m_mutex;
    std::mutex m_markMutex;
    bool m_refreshed = false;
    InfoList m_stores;
    FILETIME m_lastSaveTime = 0;
    bool m_unrecovered = false;

    QX_CLASS_LOGGER("ScriptExecution.DocumentStoreHistory")
};
