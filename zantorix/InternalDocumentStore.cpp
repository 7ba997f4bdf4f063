#include "zantorix/InternalDocumentStore.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/ErrorReporting.h"
#include "common/SourceLocation.h"
#include "common/StringFormatter.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/shell/ShellFolders.h"
#include "zantorix/DocumentStoreInfo.h"
#include "zantorix/DocumentStoreXMLWriter.h"
#include "zantorix/ZantorixObjects.h"

namespace {

constexpr std::u16string_view kUntitled = u"Untitled";
constexpr std::u16string_view kSeparators = u"/\\";
// The longest numbered suffix a name may get: "(9999)".
constexpr std::size_t kMaxSuffixBytes = 6;

bool IsControl(char16_t c) noexcept { return c < 0x20 || c == 0x7F; }

// The last component of a name, control characters (NUL among them) replaced.
std::u16string LastComponent(std::u16string_view given)
{
    const std::size_t cut = given.find_last_of(kSeparators);
    std::u16string name(cut == std::u16string_view::npos ? given : given.substr(cut + 1));
    for (char16_t& c : name) {
        if (IsControl(c)) c = u'_';
    }
    return name;
}

// ".ext" with at most kMaxExtensionUnits plain characters after the dot; false
// for anything else.
bool IsPlainExtension(std::u16string_view extension) noexcept
{
    if (extension.size() < 2 || extension.front() != u'.') return false;
    const std::u16string_view suffix = extension.substr(1);
    if (suffix.size() > CInternalDocumentStore::kMaxExtensionUnits) return false;
    for (char16_t c : suffix) {
        if (c == u'.' || c == u'/' || c == u'\\' || IsControl(c)) return false;
    }
    return true;
}

// The longest prefix whose UTF-8 form fits in maxBytes, never cutting a
// surrogate pair.
std::u16string CutToUtf8Bytes(const std::u16string& text, std::size_t maxBytes)
{
    std::size_t bytes = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        std::size_t units = 1, size = 0;
        if (plat::IsHighSurrogate(c) && i + 1 < text.size() && plat::IsLowSurrogate(text[i + 1])) {
            units = 2;
            size = 4;
        } else {
            size = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        }
        if (bytes + size > maxBytes) break;
        bytes += size;
        i += units;
    }
    return text.substr(0, i);
}

HRESULT HResultFromCode(std::int32_t code) noexcept { return HRESULT_FROM_WIN32(static_cast<DWORD>(code)); }

} // namespace

CInternalDocumentStore::CInternalDocumentStore(const plat::IClock* clock)
    : m_clock(clock), m_guid(std::make_unique<CGuid>())
{
    Init();
}

CInternalDocumentStore::CInternalDocumentStore(const GUID& guid, const plat::IClock* clock)
    : m_clock(clock), m_guid(std::make_unique<CGuid>(guid))
{
    Init();
}

CInternalDocumentStore::CInternalDocumentStore(const CGuid& guid, const plat::IClock* clock)
    : m_clock(clock), m_guid(std::make_unique<CGuid>(guid.Get()))
{
    Init();
}

CInternalDocumentStore::~CInternalDocumentStore()
{
    for (const auto& object : m_comObjects) object->Detach();
}

void CInternalDocumentStore::GetBaseDirectory(std::u16string& folder)
{
    std::u16string documents;
    if (const HRESULT hr = plat::SHGetFolderPath(CSIDL_PERSONAL, &documents); FAILED(hr))
        ThrowHResultA(QX_HERE, hr, "SHGetFolderPath");
    folder = JoinPath(documents, kBaseFolderName);
}

void CInternalDocumentStore::Init()
{
    if (m_inited) return;
    const std::time_t now = (m_clock ? *m_clock : plat::Clock()).NowUnixSeconds();
    std::tm local{};
    ::localtime_r(&now, &local);
    std::u16string base;
    GetBaseDirectory(base);
    m_storageDir = JoinPath(base, CStringFormatter::Shared().Format(u"{0:%04d}-{1:%02d}-{2:%02d}_{3:%02d}.{4:%02d}.{5:%02d}",
                                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                               local.tm_min, local.tm_sec));
    m_inited = true;
    m_claimed = false;
}

void CInternalDocumentStore::SetStorageDirectory(const std::u16string& folder)
{
    m_storageDir = folder;
    m_inited = true;
    m_claimed = true;
}

HRESULT CInternalDocumentStore::CreateStorageDirectory()
{
    const auto fail = [](int error) {
        const DWORD code = plat::Win32FromErrno(error);
        LogOSErrorA(QX_HERE, code, "SHCreateDirectory");
        return HRESULT_FROM_WIN32(code);
    };
    if (m_claimed) return CreateDirectoryRecursive(m_storageDir) == 0 ? S_OK : fail(errno);

    const std::u16string named = m_storageDir;
    const std::size_t slash = named.rfind(u'/');
    if (slash != std::u16string::npos && slash > 0 && CreateDirectoryRecursive(named.substr(0, slash)) != 0)
        return fail(errno);
    // Stores made in the same second (or in the repeated hour of a change from
    // summer time) would share a name: a folder that holds another store's
    // information file belongs to that store.
    for (std::uint32_t n = 0; n < kMaxUniqueTries; ++n) {
        const std::u16string candidate = n == 0 ? named : CStringFormatter::Shared().Format(u"{0:%s}({1:%u})", named, n);
        const std::string path = ToUtf8(candidate);
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno != EEXIST) return fail(errno);
            struct stat folder{}, info{};
            if (::lstat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
                ::lstat((path + "/info.xml").c_str(), &info) == 0)
                continue;
        }
        m_storageDir = candidate;
        m_claimed = true;
        return S_OK;
    }
    return fail(EEXIST);
}

HRESULT CInternalDocumentStore::GetStorageDirectory(std::u16string& folder, bool create)
{
    if (!m_inited) ThrowSanityFailureA(QX_HERE, "CInternalDocumentStore object is not inited");
    const HRESULT hr = create ? CreateStorageDirectory() : S_OK;
    folder = m_storageDir;
    return hr;
}

HRESULT CInternalDocumentStore::GetInfoFilePath(std::u16string& path, const std::u16string& extension) const
{
    if (!m_inited) return E_FAIL;
    std::u16string name = u"info";
    if (extension.empty() || extension.front() != u'.') name += u'.';
    path = JoinPath(m_storageDir, name + extension);
    return S_OK;
}

HRESULT CInternalDocumentStore::WriteInfoFile()
{
    CTraceScope trace(u"CInternalDocumentStore::WriteInfoFile");
    if (const HRESULT hr = CreateStorageDirectory(); FAILED(hr)) return hr;
    std::u16string path;
    if (const HRESULT hr = GetInfoFilePath(path, u".xml"); FAILED(hr)) return hr;
    try {
        // The change is read from the service's object at each write, so the
        // file records the instance as it is now. An object that cannot be read
        // must not cost the list of documents: the file is then written without
        // it (and dated by its folder when read back).
        std::unique_ptr<CStateChangeInstance> change;
        if (m_instance) {
            change = std::make_unique<CStateChangeInstance>(m_clock);
            try {
                change->Init(m_instance.Get());
            } catch (const CQuorlanException&) {
                Log(qxlog::Warn(), u"The state change could not be read; '{0:%s}' is written without it", path);
                change.reset();
            }
        }
        CDocumentStoreInfo info(change.get(), this);
        CDocumentStoreXMLWriter(path).WriteDocumentStore(info);
    } catch (const COSException& e) {
        return HResultFromCode(e.GetCode());
    } catch (const CQuorlanException&) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CInternalDocumentStore::SetCurrentAppInfo(const std::u16string& imageName, const std::u16string& friendlyName,
                                                  const std::u16string& appPath)
{
    m_appImageName = imageName;
    m_appFriendlyName = friendlyName;
    m_appPath = appPath;
    return S_OK;
}

HRESULT CInternalDocumentStore::SetCurrentScript(const CDocumentScript& script)
{
    m_script = script;
    return S_OK;
}

bool CInternalDocumentStore::IsReserved(const std::u16string& path) const
{
    for (const auto& document : m_documents) {
        std::u16string reserved;
        document->GetDocTempPath(reserved);
        if (reserved == path) return true;
    }
    return false;
}

bool CInternalDocumentStore::EnsureFilenameUnique(std::u16string& name, const std::u16string& extension) const
{
    for (std::uint32_t n = 0; n < kMaxUniqueTries; ++n) {
        const std::u16string candidate = n == 0 ? name : CStringFormatter::Shared().Format(u"{0:%s}({1:%u})", name, n);
        const std::u16string path = CStringFormatter::Shared().Format(u"{0:%s}/{1:%s}{2:%s}", m_storageDir, candidate, extension);
        if (IsReserved(path)) continue;
        const std::string path8 = ToUtf8(path);
        if (const auto probe = plat::files::CheckedFile::OpenForWrite(path8, O_CREAT | O_EXCL, 0600, 0); !probe) {
            // Only a taken name is worth another number; anything else would fail
            // for every number.
            if (probe.Error() == ERROR_ALREADY_EXISTS || probe.Error() == ERROR_FILE_EXISTS) continue;
            Log(qxlog::Error(), u"Could not probe document name '{0:%s}': {1:%s}", path, probe.Reason());
            return false;
        }
        if (::unlink(path8.c_str()) != 0) return false;
        name = candidate;
        return true;
    }
    Log(qxlog::Error(), u"No unique name for document '{0:%s}{1:%s}' after {2:%u} tries", name, extension,
        kMaxUniqueTries);
    return false;
}

HRESULT CInternalDocumentStore::GetNewDocumentPath(const char16_t* docName, const char16_t* originalPath,
                                                   const std::u16string& extension, std::u16string& path)
{
    CTraceScope trace(u"CInternalDocumentStore::GetNewDocumentPath");
    if (const HRESULT hr = CreateStorageDirectory(); FAILED(hr)) return hr;

    std::u16string ext = extension;
    if (!ext.empty() && ext.front() != u'.') ext.insert(ext.begin(), u'.');
    if (!ext.empty() && !IsPlainExtension(ext)) {
        Log(qxlog::Warn(), u"Refused the document extension '{0:%s}'", extension);
        return E_INVALIDARG;
    }
    std::u16string name = docName != nullptr && *docName != 0 ? LastComponent(docName) : std::u16string(kUntitled);
    if (name == u"." || name == u"..") {
        Log(qxlog::Warn(), u"Refused the document name '{0:%s}'", name);
        return E_INVALIDARG;
    }
    if (name.empty()) name = kUntitled;
    const std::size_t dot = name.rfind(u'.');
    if (ext.empty() && dot != std::u16string::npos && IsPlainExtension(std::u16string_view(name).substr(dot))) {
        ext = name.substr(dot);
    }
    if (!ext.empty() && dot != std::u16string::npos && std::u16string_view(name).substr(dot) == ext) name.erase(dot);
    // Room for the extension and a numbered suffix within one file-name component.
    name = CutToUtf8Bytes(name, NAME_MAX - kMaxSuffixBytes - ToUtf8(ext).size());

    if (!EnsureFilenameUnique(name, ext)) return E_FAIL;
    path = JoinPath(m_storageDir, name + ext);
    if (path.rfind(u'/') != m_storageDir.size()) {
        Log(qxlog::Error(), u"Refused the document path '{0:%s}' outside the store", path);
        return E_INVALIDARG;
    }

    auto document = std::make_unique<CInternalSavedDocument>();
    if (docName != nullptr) document->SetDocName(docName);
    if (originalPath != nullptr) document->SetDocOriginalPath(originalPath);
    document->SetScript(m_script);
    document->SetAppExeImageName(m_appImageName);
    document->SetAppPath(m_appPath);
    document->SetAppFriendlyName(m_appFriendlyName);
    document->SetDocTempPath(path);
    m_documents.push_back(std::move(document));
    Log(qxlog::Info(), u"[{1:%s}] Reserved temp document '{0:%s}'", path, m_guid ? m_guid->ToString() : u"");

    if (const HRESULT hr = WriteInfoFile(); FAILED(hr)) {
        Log(qxlog::Error(), u"Could not write document store information. Error = (0x{0:%x}) {1:%s}", hr,
            GetSystemErrorText(static_cast<std::uint32_t>(hr)));
        return hr;
    }
    return S_OK;
}

void CInternalDocumentStore::AppendSavedDocument(std::unique_ptr<CInternalSavedDocument> document)
{
    if (document) m_documents.push_back(std::move(document));
}

bool CInternalDocumentStore::HasUnrecoveredDocuments() const
{
    for (const auto& document : m_documents) {
        if (document->GetStatus() != TEMP_DOCUMENT_RECOVERED) return true;
    }
    return false;
}

HRESULT CInternalDocumentStore::GetGuid(CGuid& guid) const
{
    if (!m_guid) return E_FAIL;
    guid = *m_guid;
    return S_OK;
}

HRESULT CInternalDocumentStore::SetGuid(const CGuid& guid)
{
    m_guid = std::make_unique<CGuid>(guid.Get());
    m_inited = false;
    Init();
    return S_OK;
}

HRESULT CInternalDocumentStore::GetStateChangeInstance(IStateChangeInstance** instance) const
{
    if (instance == nullptr) return S_OK;
    return m_instance.CopyTo(instance);
}

HRESULT CInternalDocumentStore::SetStateChangeInstance(IStateChangeInstance* instance)
{
    m_instance = instance;
    return S_OK;
}

HRESULT CInternalDocumentStore::CreateDocumentStoreCOMObject(IDocumentStore** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        CComPtr<CDocumentStore> object = MakeComObject<CDocumentStore>();
        CComPtr<IDocumentStore> asInterface;
        if (const HRESULT hr = object.QueryInterface(asInterface); FAILED(hr)) return hr;
        m_comObjects.push_back(object);
        object->Attach(this);
        *out = asInterface.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CInternalDocumentStore::CreateSavedDocumentCollectionCOMObject(ISavedDocumentCollection** out) const
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        CComPtr<ISavedDocumentCollection> collection(MakeComObject<CSavedDocumentCollection>().Get());
        if (const HRESULT hr = AddDocumentsToCOMCollection(collection.Get()); FAILED(hr)) return hr;
        *out = collection.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CInternalDocumentStore::AddDocumentsToCOMCollection(ISavedDocumentCollection* collection) const
{
    if (collection == nullptr) return E_POINTER;
    auto* ours = dynamic_cast<CSavedDocumentCollection*>(collection);
    if (ours == nullptr) return E_INVALIDARG;
    for (const auto& record : m_documents) {
        CComPtr<ISavedDocument> document;
        if (const HRESULT hr = record->CreateSavedDocumentCOMObject(document.Receive()); FAILED(hr)) return hr;
        if (const HRESULT hr = ours->Add(document.Get()); FAILED(hr)) return hr;
    }
    return S_OK;
}

std::optional<std::u16string> ResolveRealPath(const std::u16string& path, int& error)
{
    char buffer[PATH_MAX];
    if (::realpath(ToUtf8(path).c_str(), buffer) == nullptr) {
        error = errno;
        return std::nullopt;
    }
    return plat::Utf8ToUtf16(buffer);
}

HRESULT CInternalDocumentStore::FindDocument(ISavedDocument* document, CInternalSavedDocument** found) const
{
    if (document == nullptr || found == nullptr) return E_POINTER;
    BSTR tempPath;
    if (const HRESULT hr = document->get_TempPath(&tempPath); FAILED(hr)) return hr;
    int errnoValue = 0;
    const auto wanted = ResolveRealPath(tempPath.Str(), errnoValue);
    if (!wanted) {
        const DWORD error = plat::Win32FromErrno(errnoValue);
        // A copy that is gone is no record's.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_FALSE;
        return HRESULT_FROM_WIN32(error);
    }
    for (const auto& record : m_documents) {
        std::u16string recordPath;
        record->GetDocTempPath(recordPath);
        const auto resolved = ResolveRealPath(recordPath, errnoValue);
        if (!resolved) {
            Log(qxlog::Warn(), u"Cannot find path '{0:%s}'; error is {1:%d}", recordPath,
                static_cast<std::int32_t>(plat::Win32FromErrno(errnoValue)));
            continue;
        }
        if (*resolved == *wanted) {
            *found = record.get();
            return S_OK;
        }
    }
    return S_FALSE;
}
