#include "common/PropertyService.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ErrorReporting.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/com/Guid.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"
#include "platform/shell/ShellFolders.h"
#include "platform/stateroot/StateRoot.h"

namespace {

constexpr char16_t kUnknownId[] = u"UNKNOWN";
constexpr std::size_t kMaxFolderChars = 260;
constexpr std::size_t kMaxIdBytes = 63;

// "The root of the current drive" on this platform.
std::u16string DriveRoot() { return plat::Utf8ToUtf16(plat::StateRoot()); }

std::u16string OrDriveRoot(const std::u16string& folder) { return folder.empty() ? DriveRoot() : folder; }

} // namespace

CPropertyService& CPropertyService::GetInstance()
{
    static CPropertyService instance;
    return instance;
}

CPropertyService& CPropertyService::InitInstance(const std::u16string& moduleName)
{
    CPropertyService& instance = GetInstance();
    if (!instance.IsLoaded()) instance.Load(moduleName);
    return instance;
}

CPropertyService::CPropertyService()
    : m_clipboardFormat(plat::RegisterClipboardFormat(u"Kestrova Storage Format"))
{
}

CPropertyService::~CPropertyService() = default;

void CPropertyService::GetVersion(ClientVersion& version) const
{
    version.major = 5;
    version.minor = 0;
    version.revision = 0;
    version.build = 274;
}

std::u16string CPropertyService::ReadFolderValue(HKEY key, std::u16string_view valueName) const
{
    // Whatever the value's type, its bytes are taken as text; a value that does
    // not fit 260 characters counts as missing.
    BYTE data[(kMaxFolderChars + 1) * 2];
    DWORD size = sizeof data;
    if (plat::RegQueryValueEx(key, valueName, nullptr, data, &size) != ERROR_SUCCESS) return {};
    std::u16string text;
    for (DWORD i = 0; i + 1 < size; i += 2) {
        auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        text.push_back(c);
    }
    return text.size() > kMaxFolderChars ? std::u16string() : text;
}

void CPropertyService::CreateFolder(const std::u16string& folder, unsigned mode) const
{
    if (folder.empty()) return;
    errno = 0;
    if (CreateDirectoryRecursive(folder, mode) == 0) return;
    const int err = errno;
    Log(qxlog::Error(), u"Could not create directory {0:%s}: (Error {1:%d}) {2:%S}", folder, err,
        std::strerror(err));
}

void CPropertyService::Load(const std::u16string& moduleName)
{
    CTraceScope trace(u"CPropertyService::Load", u"module", moduleName);
    m_module = moduleName;
    const bool userModule = moduleName == u"KestrovaSession" || moduleName == u"KestrovaAdmin";
    std::u16string product = moduleName;
    if (moduleName == u"KestrovaSession") product = u"KestrovaQX";
    else if (moduleName == u"KestrovaAdmin") product = u"Kestrova";
    m_registryKeyPath = u"Software\\Quorlan\\" + product;

    plat::RegKey key;
    if (LONG e = key.Open(HKEY_LOCAL_MACHINE, m_registryKeyPath, KEY_READ); e != ERROR_SUCCESS) {
        Log(qxlog::Warn(), u"Could not open registry key HKEY_LOCAL_MACHINE\\{0:%s} (Error {1:%d}); folders stay empty",
            m_registryKeyPath, e);
        m_loaded = true;
        return;
    }

    m_installDir = ReadFolderValue(key, u"InstallDir");
    CreateFolder(m_installDir);

    m_dataDir = ReadFolderValue(key, u"DataDir");
    if (m_dataDir.empty()) m_dataDir = JoinPath(OrDriveRoot(m_installDir), u"/Data/");
    // Session programs pass through these to the trust file and the scripts
    // (platform/stateroot/README.md); what else they hold is owner-only.
    CreateFolder(m_dataDir, 0711);

    m_configDir = JoinPath(m_dataDir, u"Config");
    CreateFolder(m_configDir, 0711);

    if (userModule) {
        // The user's own log folder. (There are no thread or process tokens to
        // open on this platform: the process's user is the user.)
        std::u16string appData;
        HRESULT hr = plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &appData);
        if (FAILED(hr)) {
            Log(qxlog::Error(), u"Could not retrieve user application data directory: SHGetFolderPath failed ({0:%d})",
                hr);
            m_logDir.clear();
        } else {
            m_logDir = JoinPath(JoinPath(appData, u"/Quorlan/Kestrova/"), u"/Logs/");
        }
    } else {
        m_logDir = ReadFolderValue(key, u"LogDir");
        if (m_logDir.empty()) m_logDir = JoinPath(OrDriveRoot(m_installDir), u"/Logs/");
    }

    m_scriptsDir = JoinPath(m_configDir, u"Scripts");
    CreateFolder(m_logDir);

    m_listenPort = GetRegistryDWORD(key, u"ListenPort", m_listenPort);
    m_udpListenPort = GetRegistryDWORD(key, u"UDPListenPort", m_udpListenPort);
    m_rejectReconnectInterval = GetRegistryDWORD(key, u"RejectReconnectInterval", m_rejectReconnectInterval);
    m_reconnectInterval = GetRegistryDWORD(key, u"ReconnectInterval", m_reconnectInterval);
    m_maxSendDataOffset = GetRegistryDWORD(key, u"MaxSendDataOffset", m_maxSendDataOffset);
    m_maxBrindleOffsetMins = GetRegistryDWORD(key, u"MaxBrindleOffsetMins", m_maxBrindleOffsetMins);

    key.Reset();
    m_loaded = true;
}

std::u16string CPropertyService::IdFilePath() const { return JoinPath(OrDriveRoot(m_dataDir), u"/kestrova.id"); }

std::u16string CPropertyService::GetLegacyUniqueIdPath(const std::u16string& idFilePath)
{
    // Below the state root, the state root plays the drive: the cut never goes
    // above it.
    std::size_t floor = 0;
    const std::u16string root = DriveRoot();
    if (idFilePath.size() > root.size() && idFilePath.compare(0, root.size(), root) == 0 &&
        idFilePath[root.size()] == u'/')
        floor = root.size();
    std::size_t cut = std::u16string::npos;
    int seen = 0;
    for (std::size_t i = idFilePath.size(); i-- > floor;) {
        if (idFilePath[i] == u'/' && ++seen == 4) {
            cut = i;
            break;
        }
    }
    if (cut == std::u16string::npos) return {};
    return idFilePath.substr(0, cut) + u"/Tavelnook/KestrovaQX/kestrova.id";
}

bool CPropertyService::ReadIdFile(const std::string& path)
{
    using plat::files::CheckedFault;
    plat::files::CheckedFile file = plat::files::CheckedFile::OpenForRead(path, kMaxIdFileBytes);
    if (!file && file.Fault() == CheckedFault::Missing) return false;
    std::string content;
    const DWORD error = file ? file.ReadAll(content) : file.Error();
    if (error != ERROR_SUCCESS) {
        // Read as a missing file: a new id takes its place where it can be written.
        if (error == ERROR_FILE_TOO_LARGE) {
            Log(qxlog::Warn(), u"Could not read unique id file {0:%S}: it is larger than its limit of {1:%d} bytes", path,
                static_cast<std::int32_t>(kMaxIdFileBytes));
        } else {
            Log(qxlog::Warn(), u"Could not read unique id file {0:%S}: {1:%s} (error {2:%u})", path,
                file ? plat::SystemMessageText(error) : file.Reason(), error);
        }
        return false;
    }
    Log(qxlog::Debug(), u"Getting unique id from file {0:%S}", path);
    // The first line as a text-mode reader sees it: a CR before the LF is part of
    // the line end.
    std::string bytes;
    for (std::size_t i = 0; i < content.size() && bytes.size() < kMaxIdBytes; ++i) {
        const char c = content[i];
        if (c == '\n') break;
        if (c == '\r' && (i + 1 == content.size() || content[i + 1] == '\n')) break;
        bytes.push_back(c);
    }
    m_uniqueId = plat::AnsiToUtf16(bytes);
    Log(qxlog::Info(), u"ID is '{0:%s}'", m_uniqueId);
    return true;
}

bool CPropertyService::WriteIdFile(const std::u16string& id)
{
    const std::u16string path = IdFilePath();
    try {
        WriteFileAtomically(path, plat::Utf16ToAnsi(id));
        return true;
    } catch (const std::exception&) {
        Log(qxlog::Error(), u"Could not write unique id to file {0:%s}", path);
        return false;
    }
}

std::u16string CPropertyService::GetUniqueId()
{
    std::lock_guard lock(m_idLock);
    try {
        if (m_uniqueId != kUnknownId) return m_uniqueId;
        const std::u16string path = IdFilePath();
        const std::string pathUtf8 = plat::Utf16ToUtf8(path);
        if (ReadIdFile(pathUtf8)) return m_uniqueId;

        const std::u16string legacy = GetLegacyUniqueIdPath(path);
        if (!legacy.empty()) {
            // Whatever the move's result, the id file is looked for again.
            std::rename(plat::Utf16ToUtf8(legacy).c_str(), pathUtf8.c_str());
            if (ReadIdFile(pathUtf8)) return m_uniqueId;
        }

        Log(qxlog::Debug(), u"Creating a new unique ID");
        GUID guid;
        if (const HRESULT hr = plat::CoCreateGuid(&guid); FAILED(hr)) {
            Log(qxlog::Error(), u"Could not create a new unique ID, error=0x{0:%x}", static_cast<std::uint32_t>(hr));
        } else if (const std::u16string id = plat::GuidToString(guid); WriteIdFile(id)) {
            m_uniqueId = id;
            Log(qxlog::Info(), u"ID is '{0:%s}'", m_uniqueId);
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
    }
    return m_uniqueId;
}

bool CPropertyService::SaveUniqueId(const std::u16string& id)
{
    std::lock_guard lock(m_idLock);
    try {
        // The reader takes the first line, at most 63 bytes: an id it would read
        // back differently is refused rather than stored cut.
        const std::string ansi = plat::Utf16ToAnsi(id);
        if (ansi.size() > kMaxIdBytes || ansi.find_first_of("\r\n") != std::string::npos) {
            Log(qxlog::Error(), u"Refusing to save unique id '{0:%s}': it must be one line of at most 63 bytes", id);
            return false;
        }
        if (!WriteIdFile(id)) return false;
        m_uniqueId = id;
        return true;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
        return false;
    }
}

bool CPropertyService::LaunchStarter()
{
    if (m_installDir.empty()) {
        Log(qxlog::Error(), u"KestrovaStarter not started: the install folder is not known");
        return false;
    }
    const std::u16string path = JoinPath(JoinPath(m_installDir, u"bin"), u"KestrovaStarter");
    const std::string narrow = ToUtf8(path);
    // Whoever could put another file there would run it as this user.
    const plat::files::TrustedFile file = plat::files::TrustedFile::Open(narrow);
    if (!file.Trusted()) {
        Log(qxlog::Error(), u"KestrovaStarter not started: {0:%s} is refused ({1:%s})", path, file.Reason());
        return false;
    }
    char* argv[] = {const_cast<char*>(narrow.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, narrow.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        Log(qxlog::Error(), u"KestrovaStarter not started: {0:%s} ({1:%S})", path, std::strerror(rc));
        return false;
    }
    m_children.Watch(pid);
    Log(qxlog::Info(), u"Started {0:%s} (process {1:%d})", path, static_cast<int>(pid));
    return true;
}
