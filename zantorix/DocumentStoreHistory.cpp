#include "zantorix/DocumentStoreHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/ErrorReporting.h"
#include "common/QuorlanException.h"
#include "common/SourceLocation.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "zantorix/DocumentStoreXMLReader.h"
#include "zantorix/InternalDocumentStore.h"
#include "zantorix/DocumentStoreXMLWriter.h"
#include "zantorix/ZantorixInterfaces.h"
#include "zantorix/ZantorixObjects.h"

namespace {

HRESULT HResultFromErrno(int error)
{
    return HRESULT_FROM_WIN32(plat::Win32FromErrno(error));
}

// A copy that exists is resolved whole (it may be a link). One that does not
// (a script may reserve a name and write nothing) has its folder resolved and
// its last component kept, which must then be a plain name.
std::optional<std::u16string> ResolveDocumentPath(const std::u16string& path, int& error)
{
    if (auto whole = ResolveRealPath(path, error)) return whole;
    if (error != ENOENT) return std::nullopt;
    const std::size_t slash = path.rfind(u'/');
    error = ENOENT;
    if (slash == std::u16string::npos) return std::nullopt;
    const std::u16string name = path.substr(slash + 1);
    if (name.empty() || name == u"." || name == u"..") return std::nullopt;
    const auto folder = ResolveRealPath(slash == 0 ? u"/" : path.substr(0, slash), error);
    if (!folder) return std::nullopt;
    return JoinPath(*folder, name);
}

std::u16string FolderOf(const std::u16string& path)
{
    const std::size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

} // namespace

CDocumentStoreHistory& CDocumentStoreHistory::GetInstance()
{
    static CDocumentStoreHistory s_instance;
    return s_instance;
}

void CDocumentStoreHistory::Init()
{
    bool refreshed;
    {
        std::lock_guard lock(m_mutex);
        refreshed = m_refreshed;
    }
    if (!refreshed) Refresh();
}

void CDocumentStoreHistory::Refresh()
{
    CTraceScope trace(u"CDocumentStoreHistory::Refresh");
    std::u16string base;
    CInternalDocumentStore::GetBaseDirectory(base);

    std::vector<std::shared_ptr<CDocumentStoreInfo>> found;
    if (DIR* folder = ::opendir(ToUtf8(base).c_str()); folder == nullptr) {
        Log(qxlog::Debug(), u"Could not find directory '{0:%s}' ({1:%d})", base,
            static_cast<std::int32_t>(plat::Win32FromErrno(errno)));
    } else {
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{folder};
        int resolveError = 0;
        const auto resolvedBase = ResolveRealPath(base, resolveError);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(folder);
            if (entry == nullptr) {
                if (errno != 0) ThrowOSErrorA(QX_HERE, plat::Win32FromErrno(errno), "FindNextFile");
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // A link could lead a store anywhere on the machine.
            struct stat st{};
            if (::fstatat(::dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;

            const std::u16string storeFolder = JoinPath(base, plat::Utf8ToUtf16(name));
            const std::u16string infoPath = JoinPath(storeFolder, u"info.xml");
            auto info = std::make_shared<CDocumentStoreInfo>();
            try {
                CDocumentStoreXMLReader(infoPath).ReadDocumentStore(*info);
            } catch (const COSException& e) {
                if (e.GetCode() == static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND) ||
                    e.GetCode() == static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND)) {
                    Log(qxlog::Debug(), u"Could not open file '{0:%s}' (code = {1:%d})", infoPath, e.GetCode());
                } else {
                    Log(qxlog::Warn(), u"Skipping the document store in '{0:%s}': {1:%s}", storeFolder,
                        plat::Utf8ToUtf16(e.what()));
                }
                continue;
            } catch (const std::exception& e) {
                Log(qxlog::Warn(), u"Skipping the document store in '{0:%s}': {1:%s}", storeFolder,
                    plat::Utf8ToUtf16(e.what()));
                continue;
            }
            CInternalDocumentStore& store = *info->GetInternalDocumentStore();
            store.SetStorageDirectory(storeFolder);
            // A planted record must not lead a restore script to a file elsewhere.
            const std::optional<std::u16string> ownFolder =
                resolvedBase ? std::optional(JoinPath(*resolvedBase, plat::Utf8ToUtf16(name))) : std::nullopt;
            store.KeepSavedDocuments([&](const CInternalSavedDocument& record) {
                std::u16string tempPath;
                record.GetDocTempPath(tempPath);
                int error = 0;
                const auto resolved = ResolveDocumentPath(tempPath, error);
                if (ownFolder && resolved && FolderOf(*resolved) == *ownFolder) return true;
                Log(qxlog::Warn(), u"Dropping the record of '{0:%s}' in '{1:%s}': its copy is not inside the store",
                    tempPath, storeFolder);
                return false;
            });
            found.push_back(std::move(info));
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a->GetStateChangeInstance()->GetUTCTimestamp() > b->GetStateChangeInstance()->GetUTCTimestamp();
    });

    InfoList stores;
    FILETIME last = 0;
    bool unrecovered = false;
    for (auto& info : found) {
        last = std::max(last, info->GetStateChangeInstance()->GetUTCTimestamp());
        unrecovered = unrecovered || info->GetInternalDocumentStore()->HasUnrecoveredDocuments();
        stores.push_back(std::move(info));
    }
    std::lock_guard lock(m_mutex);
    m_stores.swap(stores);
    m_lastSaveTime = last;
    m_unrecovered = unrecovered;
    m_refreshed = true;
}

bool CDocumentStoreHistory::HasUnrecoveredDocuments()
{
    Init();
    std::lock_guard lock(m_mutex);
    return m_unrecovered;
}

bool CDocumentStoreHistory::GetLastDocumentSaveTime(FILETIME& time)
{
    Init();
    std::lock_guard lock(m_mutex);
    time = m_lastSaveTime;
    return time != 0;
}

CDocumentStoreHistory::InfoList CDocumentStoreHistory::GetSavedDocumentInfos()
{
    Init();
    return Snapshot();
}

CDocumentStoreHistory::InfoList CDocumentStoreHistory::Snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_stores;
}

std::shared_ptr<const CDocumentStoreInfo> CDocumentStoreHistory::FindStoreByFolder(
    const std::u16string& resolvedFolder) const
{
    for (const auto& info : Snapshot()) {
        std::u16string folder;
        if (FAILED(info->GetInternalDocumentStore()->GetStorageDirectory(folder, false))) continue;
        int error = 0;
        if (const auto resolved = ResolveRealPath(folder, error); resolved && *resolved == resolvedFolder) return info;
    }
    return nullptr;
}

HRESULT CDocumentStoreHistory::GetDocumentStoreInfoForDocument(ISavedDocument* document,
                                                               std::shared_ptr<const CDocumentStoreInfo>* info)
{
    if (document == nullptr || info == nullptr) return E_POINTER;
    BSTR tempPath;
    if (const HRESULT hr = document->get_TempPath(&tempPath); FAILED(hr)) return hr;
    int error = 0;
    const auto wanted = ResolveRealPath(FolderOf(tempPath.Str()), error);
    if (!wanted) return HResultFromErrno(error);
    for (const auto& candidate : Snapshot()) {
        std::u16string folder;
        if (const HRESULT hr = candidate->GetInternalDocumentStore()->GetStorageDirectory(folder, false); FAILED(hr))
            return hr;
        // A store folder removed since the refresh holds nothing to find.
        const auto resolved = ResolveRealPath(folder, error);
        if (!resolved) continue;
        if (*resolved == *wanted) {
            *info = candidate;
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT CDocumentStoreHistory::CreateSavedDocumentCollectionCOMObject(ISavedDocumentCollection** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        CComPtr<ISavedDocumentCollection> collection(MakeComObject<CSavedDocumentCollection>().Get());
        for (const auto& info : Snapshot()) {
            if (const HRESULT hr = info->GetInternalDocumentStore()->AddDocumentsToCOMCollection(collection.Get());
                FAILED(hr))
                return hr;
        }
        *out = collection.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool CDocumentStoreHistory::FindSavedDocument(const std::u16string& tempPath, CInternalSavedDocument& record)
{
    Init();
    int error = 0;
    const auto wanted = ResolveDocumentPath(tempPath, error);
    if (!wanted) return false;
    const auto info = FindStoreByFolder(FolderOf(*wanted));
    if (!info) return false;
    for (const auto& candidate : info->GetInternalDocumentStore()->GetSavedDocumentList()) {
        std::u16string path;
        candidate->GetDocTempPath(path);
        if (const auto resolved = ResolveDocumentPath(path, error); resolved && *resolved == *wanted) {
            record = *candidate;
            return true;
        }
    }
    return false;
}

HRESULT CDocumentStoreHistory::MarkDocumentRecovered(const std::u16string& tempPath)
{
    CTraceScope trace(u"CDocumentStoreHistory::MarkDocumentRecovered");
    Init();
    int error = 0;
    const auto wanted = ResolveDocumentPath(tempPath, error);
    if (!wanted) return S_FALSE;
    // Only a folder the history listed is written to; the file is read afresh so
    // that what another writer put there since the refresh is kept.
    const auto listed = FindStoreByFolder(FolderOf(*wanted));
    if (!listed) return S_FALSE;
    std::u16string folder;
    if (const HRESULT hr = listed->GetInternalDocumentStore()->GetStorageDirectory(folder, false); FAILED(hr))
        return hr;
    const std::u16string infoPath = JoinPath(folder, u"info.xml");
    // Read, changed and written whole: two restores from one store would
    // otherwise each write back a copy without the other's mark.
    std::lock_guard marking(m_markMutex);
    try {
        CDocumentStoreInfo info;
        CDocumentStoreXMLReader(infoPath).ReadDocumentStore(info);
        bool marked = false;
        for (const auto& record : info.GetInternalDocumentStore()->GetSavedDocumentList()) {
            std::u16string path;
            record->GetDocTempPath(path);
            if (const auto resolved = ResolveDocumentPath(path, error); resolved && *resolved == *wanted) {
                record->SetStatus(TEMP_DOCUMENT_RECOVERED);
                marked = true;
            }
        }
        if (!marked) return S_FALSE;
        CDocumentStoreXMLWriter(infoPath).WriteDocumentStore(info);
        return S_OK;
    } catch (const COSException& e) {
        Log(qxlog::Warn(), u"Could not record '{0:%s}' as recovered in '{1:%s}': {2:%s}", tempPath, infoPath,
            plat::Utf8ToUtf16(e.what()));
        return HRESULT_FROM_WIN32(static_cast<DWORD>(e.GetCode()));
    } catch (const std::exception& e) {
        Log(qxlog::Warn(), u"Could not record '{0:%s}' as recovered in '{1:%s}': {2:%s}", tempPath, infoPath,
            plat::Utf8ToUtf16(e.what()));
        return E_FAIL;
    }
}
