#include "common/LoggerManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/bytearrayinputstream.h>
#include <log4cxx/helpers/loglog.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/properties.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/net/syslogappender.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/rollingpolicy.h>
#include <log4cxx/rolling/rolloverdescription.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <strings.h>

#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/QXLog.h"
#include "common/QXLogLayout.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"
#include "platform/stateroot/StateRoot.h"

namespace qxlog_detail {

// The log file and its lock are appended to or locked, never read, so neither has
// a size cap: an old file past its size rolls over at its first line.
constexpr std::uint64_t kUncappedLogFile = std::numeric_limits<std::uint64_t>::max();

// Creates the log file owner-only (whatever the umask), or checks the one there:
// never through a symbolic link, never a FIFO, device or folder. log4cxx opens the
// file by name afterwards. Empty when it may be used, else why not.
std::u16string PrepareLogFile(const std::string& path)
{
    const plat::files::CheckedFile file =
        plat::files::CheckedFile::OpenForWrite(path, O_CREAT | O_APPEND, 0600, kUncappedLogFile);
    return file ? std::u16string() : file.Reason();
}

namespace helpers = log4cxx::helpers; // the log4cxx object macros name it so

// The rolling policy of "KestrovaLogFile": a fixed window of backups beside the
// active file ("x.log.1" the newest, "x.log.<MaxIndex>" the oldest); with no
// backups a rollover empties the file. log4cxx's own fixed window takes its
// backup names from a pattern fixed at its first activation and keeps at least
// one backup, and its objects are freed with the wrong size in this release.
class KestrovaRollingPolicy : public virtual log4cxx::rolling::RollingPolicy, public virtual log4cxx::helpers::Object {
public:
    DECLARE_LOG4CXX_OBJECT(KestrovaRollingPolicy)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(KestrovaRollingPolicy)
    LOG4CXX_CAST_ENTRY(log4cxx::rolling::RollingPolicy)
    LOG4CXX_CAST_ENTRY(log4cxx::spi::OptionHandler)
    END_LOG4CXX_CAST_MAP()

    static constexpr int kMaxBackups = 12;

    KestrovaRollingPolicy() = default;
    explicit KestrovaRollingPolicy(int backups) : m_backups(std::clamp(backups, 0, kMaxBackups)) {}

    int GetMaxIndex() const { return m_backups; }

    void activateOptions(log4cxx::helpers::Pool&) override {}
    void setOption(const log4cxx::LogString& option, const log4cxx::LogString& value) override
    {
        if (option.size() != 8 || ::strncasecmp(option.c_str(), "MaxIndex", 8) != 0) return;
        char* end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (end != value.c_str()) m_backups = static_cast<int>(std::clamp<long>(n, 0, kMaxBackups));
    }
    log4cxx::rolling::RolloverDescriptionPtr initialize(const log4cxx::LogString& activeFile, const bool append,
                                                        log4cxx::helpers::Pool&) override
    {
        return std::make_shared<log4cxx::rolling::RolloverDescription>(activeFile, append, nullptr, nullptr);
    }
    // The appender holds its lock and has not closed the file yet; renaming an
    // open file is fine here, and it reopens the active name afterwards. Anything
    // but the file it writes found at that name was put there by someone else:
    // it is neither moved nor opened, and the appender keeps its open file.
    log4cxx::rolling::RolloverDescriptionPtr rollover(const log4cxx::LogString& activeFile, const bool,
                                                      log4cxx::helpers::Pool&) override
    {
        std::u16string refusal;
        if (plat::files::CheckPlainFileOrAbsent(activeFile, &refusal) != ERROR_SUCCESS) return Refuse(activeFile, refusal);
        if (m_backups > 0) {
            auto backup = [&](int i) { return activeFile + "." + std::to_string(i); };
            ::unlink(backup(m_backups).c_str());
            for (int i = m_backups - 1; i >= 1; --i) ::rename(backup(i).c_str(), backup(i + 1).c_str());
            // A file that cannot be moved is kept and written on; one that is
            // gone is simply opened anew.
            if (::rename(activeFile.c_str(), backup(1).c_str()) != 0 && errno != ENOENT) return nullptr;
        }
        // The new file is made here, owner-only, so log4cxx finds a plain file
        // and never creates one through a link placed since the check.
        refusal = PrepareLogFile(activeFile);
        if (!refusal.empty()) return Refuse(activeFile, refusal);
        m_refusing = false;
        return std::make_shared<log4cxx::rolling::RolloverDescription>(activeFile, false, nullptr, nullptr);
    }

private:
    // The appender's lock is held: logging through it would wait for itself, so
    // log4cxx's own diagnostics say it, once until a rollover succeeds again.
    log4cxx::rolling::RolloverDescriptionPtr Refuse(const log4cxx::LogString& activeFile, const std::u16string& reason)
    {
        if (!m_refusing) {
            log4cxx::helpers::LogLog::warn("The log file " + activeFile + " is not rolled over: " + ToUtf8(reason) +
                                           "; logging goes on in the file already open.");
        }
        m_refusing = true;
        return nullptr;
    }

    int m_backups = 1;
    bool m_refusing = false;
};

IMPLEMENT_LOG4CXX_OBJECT(KestrovaRollingPolicy)

} // namespace qxlog_detail

namespace {

// The log folder is used only when it is a folder itself, not a link to one
// (the log and its lock would be written wherever it leads) nor anything else.
// Why it is not, for the log; empty when it is.
std::u16string LogFolderRefusal(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return u"it is a symbolic link";
    if (err == ENOTDIR) return u"it is not a folder";
    return u"it cannot be opened: " + GetSystemErrorText(plat::Win32FromErrno(err));
}

} // namespace

namespace {

using log4cxx::LoggerPtr;

constexpr char kFileAppenderName[] = "KestrovaLogFile";
constexpr char kEventAppenderName[] = "EventAppender";
constexpr char kAppenderPrefix[] = "log4j.appender.KestrovaLogFile.";
constexpr char kDefaultPattern[] = "%d{yyyy-MM-dd HH:mm:ss,SSS} [%t] %-5p %c %x - %m%n";
// A properties file is a few lines; anything this large is not one.
constexpr off_t kMaxPropertiesBytes = 1 << 20;
constexpr std::size_t kMaxProgramPathChars = 2048;

std::atomic<bool> g_watcherRunning{false};

// What the watch of the properties file itself (not its folder) reports: as the
// folder's watch does, a write closed, new times or mode (a link count too, as a
// rename onto it gives), a move away or a removal; never through a link.
constexpr std::uint32_t kFileWatchEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

std::u16string Format(std::u16string_view format, const auto&... args)
{
    return CStringFormatter::Shared().FormatNoThrow(format, args...);
}

log4cxx::LevelPtr LevelFromNumber(std::int32_t level)
{
    switch (level) {
    case LogLevelError: return log4cxx::Level::getError();
    case LogLevelWarning: return log4cxx::Level::getWarn();
    case LogLevelInfo: return log4cxx::Level::getInfo();
    case LogLevelTrace: return log4cxx::Level::getDebug();
    default: return log4cxx::Level::getWarn();
    }
}

std::u16string LevelName(std::int32_t level)
{
    switch (level) {
    case LogLevelError: return u"ERROR";
    case LogLevelWarning: return u"WARN";
    case LogLevelInfo: return u"INFO";
    case LogLevelTrace: return u"DEBUG";
    default: return {};
    }
}

std::int32_t ClampSize(std::int32_t bytes) { return std::max(bytes, CLoggerManager::kMinLogSize); }
std::int32_t ClampCount(std::int32_t files) { return std::clamp(files, 1, CLoggerManager::kMaxLogFiles); }

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::u16string ProgramPath()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return u"unknown";
    std::u16string path = FromUtf8(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (path.size() > kMaxProgramPathChars) path.resize(kMaxProgramPathChars);
    return path;
}

// The program's file name, reduced to characters that are safe in a file name.
std::u16string ProgramName()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    std::string name = path.substr(path.rfind('/') + 1);
    std::string safe;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (ok && safe.size() < 64) safe.push_back(c);
    }
    return FromUtf8(safe);
}

// The event appender writes to syslog through the C library, whose identity is
// the event log's "source".
void NameEventSource(const std::u16string& moduleName)
{
    auto appender = qxlog::EventLogger()->getAppender(kEventAppenderName);
    if (!appender || !log4cxx::cast<log4cxx::net::SyslogAppender>(appender)) return;
    // openlog keeps the pointer: the text must outlive every later syslog call.
    static char ident[64];
    static std::once_flag once;
    std::call_once(once, [&] {
        const std::string name = ToUtf8(moduleName);
        std::strncpy(ident, name.c_str(), sizeof ident - 1);
        ::openlog(ident, LOG_PID, LOG_USER);
    });
}

enum class FileUse { Ok, Missing, Failed, Untrusted };

struct PropertiesFile {
    FileUse use = FileUse::Failed;
    std::string bytes;
    std::u16string reason;
};

// The file decides where and what the process logs, so it is read only when
// nobody but root and the process's user can have written it or its folder.
PropertiesFile ReadPropertiesFile(const std::string& path)
{
    PropertiesFile result;
    const plat::files::TrustedFile file = plat::files::TrustedFile::Open(path);
    switch (file.Fault()) {
    case plat::files::TrustFault::None: break;
    case plat::files::TrustFault::Missing:
    case plat::files::TrustFault::FolderMissing:
        result.use = FileUse::Missing;
        result.reason = FromUtf8(std::strerror(ENOENT));
        return result;
    case plat::files::TrustFault::Unusable:
    case plat::files::TrustFault::FolderUnusable: result.reason = file.Reason(); return result;
    default:
        result.use = FileUse::Untrusted;
        result.reason = file.Reason();
        return result;
    }
    if (file.Size() > static_cast<std::uint64_t>(kMaxPropertiesBytes)) {
        result.reason = u"it is larger than 1 MiB";
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(file.Size()));
    std::size_t done = 0;
    while (done < result.bytes.size()) {
        ssize_t n = ::read(file.Descriptor(), result.bytes.data() + done, result.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    result.bytes.resize(done);
    result.use = FileUse::Ok;
    return result;
}

// The properties without anything that would place or roll "KestrovaLogFile"
// elsewhere, and with the process's own file and size.
void RedirectLogFile(log4cxx::helpers::Properties& in, const std::string& file, std::int32_t maxFileSize,
                     std::int32_t maxLogs, log4cxx::helpers::Properties& out)
{
    static const std::string prefix = kAppenderPrefix;
    for (const auto& name : in.propertyNames()) {
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            const std::string option = LowerAscii(name.substr(prefix.size()));
            if (option == "file" || option == "maxfilesize" || option == "maximumfilesize" ||
                option == "maxbackupindex" || option == "datepattern" || option.rfind("rollingpolicy", 0) == 0 ||
                option.rfind("triggeringpolicy", 0) == 0)
                continue;
        }
        out.setProperty(name, in.get(name));
    }
    out.setProperty(prefix + "File", file);
    out.setProperty(prefix + "rollingPolicy", "KestrovaRollingPolicy");
    out.setProperty(prefix + "rollingPolicy.MaxIndex", std::to_string(maxLogs - 1));
    out.setProperty(prefix + "triggeringPolicy", "org.apache.log4j.rolling.SizeBasedTriggeringPolicy");
    out.setProperty(prefix + "triggeringPolicy.MaxFileSize", std::to_string(maxFileSize));
}

// Whether the properties name at least one appender for the root logger.
bool NamesRootAppender(log4cxx::helpers::Properties& props)
{
    std::string value = props.get("log4j.rootLogger");
    if (value.empty()) value = props.get("log4j.rootCategory");
    std::size_t comma = value.find(',');
    while (comma != std::string::npos) {
        std::size_t next = value.find(',', comma + 1);
        std::string name = value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        if (name.find_first_not_of(" \t") != std::string::npos) return true;
        comma = next;
    }
    return false;
}

// A name that stays one file in its folder.
bool IsPlainFileName(std::u16string_view name)
{
    return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"/\\") == std::u16string_view::npos &&
           name.find(u'\0') == std::u16string_view::npos;
}

// Registry writes of the logging values.
void SetRegDWORD(HKEY key, std::u16string_view name, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    const BYTE data[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                          static_cast<BYTE>(v >> 24)};
    LONG result = plat::RegSetValueEx(key, name, REG_DWORD, data, sizeof data);
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegSetValueEx");
}

} // namespace

// --- CLoggerManager -----------------------------------------------------------------

CLoggerManager& CLoggerManager::GetInstance()
{
    static CLoggerManager instance;
    return instance;
}

CLoggerManager& CLoggerManager::InitInstance(_EKestrovaModule module, bool watchPropertiesFile,
                                             const LogFileChoice& logFile)
{
    CLoggerManager& instance = GetInstance();
    instance.InitOnce(module, watchPropertiesFile, logFile);
    return instance;
}

bool CLoggerManager::IsInitialized() noexcept { return qxlog::IsLoggingInitialized(); }

CLoggerManager::CLoggerManager(CPropertyService* propertyService) : m_propertyService(propertyService)
{
    try {
        auto events = qxlog::EventLogger();
        if (events->getAllAppenders().empty()) {
            qxlog::SetEventLogAppender(nullptr);
            events->setLevel(log4cxx::Level::getError());
            events->setAdditivity(false);
        }
    } catch (...) {
        // Without an event log the program still runs.
    }
}

CLoggerManager::~CLoggerManager()
{
    StopWatching();
    if (m_nameLockFd >= 0) ::close(m_nameLockFd);
}

std::u16string CLoggerManager::ModuleName(_EKestrovaModule module)
{
    switch (module) {
    case ModuleKestrova: return u"Kestrova";
    case ModuleKestrovaQX: return u"KestrovaQX";
    case ModuleKestrovaAdmin: return u"KestrovaAdmin";
    default: return u"KestrovaSession";
    }
}

std::u16string CLoggerManager::ValuePrefix(_EKestrovaModule module)
{
    switch (module) {
    case ModuleKestrova: return u"Kestrova";
    case ModuleKestrovaAdmin: return u"KestrovaAdmin";
    default: return u"KestrovaQX";
    }
}

bool CLoggerManager::InitOnce(_EKestrovaModule module, bool watchPropertiesFile, const LogFileChoice& logFile)
{
    std::int32_t expected = 0;
    if (!m_started.compare_exchange_strong(expected, 1)) return false;
    Init(module, watchPropertiesFile, logFile);
    return true;
}

void CLoggerManager::NoteOrLogWarning(std::u16string text)
{
    std::lock_guard lock(m_lock);
    if (m_initialized)
        LogGlobal(qxlog::Warn(), u"{0:%s}", text);
    else
        m_pendingWarnings.push_back(std::move(text));
}

void CLoggerManager::Init(_EKestrovaModule module, bool watch, const LogFileChoice& logFile)
{
    std::lock_guard lock(m_lock);
    std::u16string warning;
    try {
        m_moduleName = ModuleName(module);
        m_valuePrefix = ValuePrefix(module);
        NameEventSource(m_moduleName);

        CPropertyService& properties =
            m_propertyService ? *m_propertyService : CPropertyService::InitInstance(m_moduleName);
        m_productKey = properties.GetRegistryKeyPath();
        m_logName = m_moduleName;
        if (!logFile.Name.empty()) {
            if (IsPlainFileName(logFile.Name))
                m_logName = logFile.Name;
            else
                NoteOrLogWarning(Format(u"Log name {0:%s} is no file name; logging as {1:%s}", logFile.Name,
                                        m_moduleName));
        }
        m_logDir = logFile.Folder.empty() ? properties.GetLogDir() : logFile.Folder;
        if (m_logDir.empty()) {
            // Never the working folder: the default log folder below the state root.
            plat::EnsureStateFolder("Logs");
            m_logDir = FromUtf8(plat::StatePath("Logs"));
        }

        std::int32_t level = m_logLevel, size = m_maxFileSize, count = m_maxLogs;
        if (ReadRegistrySettings(level, size, count)) {
            m_logLevel = level;
            m_maxFileSize = ClampSize(size);
            m_maxLogs = ClampCount(count);
            if (m_maxFileSize != size)
                NoteOrLogWarning(Format(u"Log file size {0:%d} in the registry is out of range; using {1:%d}", size,
                                        m_maxFileSize));
            if (m_maxLogs != count)
                NoteOrLogWarning(Format(u"Number of log files {0:%d} in the registry is out of range; using {1:%d}",
                                        count, m_maxLogs));
        }
        ChooseLogFileName();

        const std::u16string configDir = properties.GetConfigDir();
        m_propertiesPath = configDir.empty() ? std::u16string() : JoinPath(configDir, m_moduleName + u"Log.properties");
        warning = ConfigureFromPropertiesFile(false);

        if (watch && !m_propertiesPath.empty() && !g_watcherRunning.exchange(true)) {
            m_watcher = std::make_unique<CLog4cxxConfig>(*this, m_propertiesPath);
            m_watcher->Start();
            if (!m_watcher->IsRunning()) {
                m_watcher.reset();
                g_watcherRunning = false;
            }
        }

        ConfigureLogFileAppender();
        log4cxx::Logger::getRootLogger()->setLevel(LevelFromNumber(m_logLevel));
    } catch (const std::exception& e) {
        warning = Format(u"Logging set-up was not completed: {0:%S}", e.what());
    } catch (...) {
        warning = u"Logging set-up was not completed";
    }

    m_initialized = true;
    qxlog::SetLoggingInitialized(true);
    LogGlobal(qxlog::Info(), u"============>  First Logging Message [PID={0:%u}, Module={1:%s}] <============",
              static_cast<std::uint32_t>(::getpid()), ProgramPath());
    if (!warning.empty()) LogGlobal(qxlog::Warn(), u"{0:%s}", warning);
    for (const auto& text : m_pendingWarnings) LogGlobal(qxlog::Warn(), u"{0:%s}", text);
    m_pendingWarnings.clear();
}

bool CLoggerManager::ReadRegistrySettings(std::int32_t& level, std::int32_t& size, std::int32_t& count) const
{
    if (m_productKey.empty()) return false;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, m_productKey, KEY_READ) != ERROR_SUCCESS) return false;
    level = GetRegistryDWORD(key, m_valuePrefix + u"LogLevel", level);
    size = GetRegistryDWORD(key, m_valuePrefix + u"LogSize", size);
    count = GetRegistryDWORD(key, m_valuePrefix + u"MaxLogs", count);
    return true;
}

void CLoggerManager::ChooseLogFileName()
{
    // log4cxx rolls a file by renaming it: two processes rolling one file lose
    // lines. The first process of a module takes "<module>.log"; another one at the
    // same time takes its program's name, then its process id. A name whose lock
    // or log file is a link, a FIFO, a device or a folder is passed over the same
    // way, with a warning.
    const std::string dir = ToUtf8(m_logDir);
    const std::u16string program = ProgramName();
    std::vector<std::u16string> names{m_logName};
    if (!program.empty()) names.push_back(m_logName + u"." + program);
    names.push_back(m_logName + u"." + (program.empty() ? u"" : program + u".") +
                    UIntToString(static_cast<std::uint32_t>(::getpid())));
    bool moduleNameHeld = false;
    m_logBaseName.clear();
    // As log4cxx would when it opens the file; made here because the file is.
    CreateDirectoryRecursive(dir, 0755);
    if (const std::u16string refusal = LogFolderRefusal(dir); !refusal.empty()) {
        // Refused as a refused log file is, and said on standard error too: the
        // log that would tell is the thing refused.
        const std::u16string text =
            Format(u"Log folder {0:%s} is not used ({1:%s}); this process logs to no file", m_logDir, refusal);
        std::cerr << ToUtf8(m_moduleName) << ": " << ToUtf8(plat::EscapeControlCharacters(text)) << std::endl;
        NoteOrLogWarning(text);
        qxlog::Log(qxlog::EventLogger(), qxlog::Error(), u"{0:%s}", text);
        return;
    }
    for (const auto& name : names) {
        const std::string lockPath = JoinPath(dir, ToUtf8(name) + ".lock");
        const std::string logPath = JoinPath(dir, ToUtf8(name) + ".log");
        plat::files::CheckedFile lock =
            plat::files::CheckedFile::OpenForWrite(lockPath, O_CREAT, 0600, qxlog_detail::kUncappedLogFile);
        if (!lock) {
            const auto fault = lock.Fault();
            if (fault == plat::files::CheckedFault::SymbolicLink || fault == plat::files::CheckedFault::NotRegularFile) {
                NoteOrLogWarning(Format(u"Log lock file {0:%s} is not used ({1:%s})", FromUtf8(lockPath), lock.Reason()));
                continue;
            }
            // The folder cannot hold the lock, so it cannot hold the log either;
            // log4cxx reports that when it opens the file.
            if (qxlog_detail::PrepareLogFile(logPath).empty()) m_logBaseName = name;
            break;
        }
        if (::flock(lock.Descriptor(), LOCK_EX | LOCK_NB) != 0) {
            moduleNameHeld = moduleNameHeld || name == m_logName;
            continue;
        }
        if (const std::u16string refusal = qxlog_detail::PrepareLogFile(logPath); !refusal.empty()) {
            NoteOrLogWarning(Format(u"Log file {0:%s} is not used ({1:%s})", FromUtf8(logPath), refusal));
            continue;
        }
        m_nameLockFd = lock.Release();
        m_logBaseName = name;
        if (moduleNameHeld)
            NoteOrLogWarning(Format(u"Another process logs to {0:%s}.log; this process logs to {1:%s}.log",
                                    m_logName, name));
        return;
    }
    if (m_logBaseName.empty()) {
        // Nowhere safe to write: the process logs without a file, and says so in
        // the system log, the one place left that an administrator reads.
        const std::u16string text = Format(u"No log file in {0:%s} can be used; this process logs to no file", m_logDir);
        NoteOrLogWarning(text);
        qxlog::Log(qxlog::EventLogger(), qxlog::Error(), u"{0:%s}", text);
    }
}

std::u16string CLoggerManager::GetLogFilePath() const
{
    std::lock_guard lock(m_lock);
    if (m_logBaseName.empty()) return {};
    return JoinPath(m_logDir, m_logBaseName + u".log");
}

std::u16string CLoggerManager::ConfigureFromPropertiesFile(bool reload)
{
    std::lock_guard lock(m_lock);
    const std::u16string logFile = GetLogFilePath();
    std::u16string warning;
    if (m_propertiesPath.empty()) {
        warning = Format(u"There is no configuration folder for the log configuration file; logging to {0:%s}",
                         logFile);
    } else {
        PropertiesFile file = ReadPropertiesFile(ToUtf8(m_propertiesPath));
        if (file.use != FileUse::Ok) {
            if (reload)
                return Format(u"Log configuration file {0:%s} is not used ({1:%s}); the log configuration stays as it was",
                              m_propertiesPath, file.reason);
            warning = Format(u"Log configuration file {0:%s} is not used ({1:%s}); logging to {2:%s}", m_propertiesPath,
                             file.reason, logFile);
        } else if (const std::u16string refusal = logFile.empty() ? std::u16string()
                                                                   : qxlog_detail::PrepareLogFile(ToUtf8(logFile));
                   !refusal.empty()) {
            // log4cxx would open the file by name as it applies the properties.
            if (reload)
                return Format(u"Log file {0:%s} is not used ({1:%s}); the log configuration stays as it was", logFile,
                              refusal);
            warning = Format(u"Log file {0:%s} is not used ({1:%s})", logFile, refusal);
        } else {
            try {
                log4cxx::helpers::Properties props;
                std::vector<unsigned char> bytes(file.bytes.begin(), file.bytes.end());
                props.load(std::make_shared<log4cxx::helpers::ByteArrayInputStream>(bytes));
                log4cxx::helpers::Properties redirected;
                RedirectLogFile(props, ToUtf8(logFile), m_maxFileSize, m_maxLogs, redirected);
                log4cxx::PropertyConfigurator configurator;
                configurator.doConfigure(redirected, log4cxx::LogManager::getLoggerRepository());
                if (!NamesRootAppender(props))
                    warning = Format(u"Log configuration file {0:%s} gives the root logger no appender; logging to {1:%s}",
                                     m_propertiesPath, logFile);
            } catch (const std::exception& e) {
                warning = Format(u"Log configuration file {0:%s} could not be applied ({1:%S}); logging to {2:%s}",
                                 m_propertiesPath, e.what(), logFile);
            }
        }
    }
    if (warning.empty() && log4cxx::Logger::getRootLogger()->getAllAppenders().empty())
        warning = Format(u"Log configuration file {0:%s} leaves the root logger without a working appender; logging to "
                         u"{1:%s}",
                         m_propertiesPath, logFile);
    if (!warning.empty()) EnsureDefaultFileAppender();
    return warning;
}

void CLoggerManager::EnsureDefaultFileAppender()
{
    auto root = log4cxx::Logger::getRootLogger();
    if (root->getAppender(kFileAppenderName) || m_logBaseName.empty()) return;
    auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
    appender->setName(kFileAppenderName);
    appender->setLayout(qxlog::MakePatternLayout(kDefaultPattern));
    appender->setAppend(true);
    root->addAppender(appender);
    ConfigureLogFileAppender();
}

void CLoggerManager::ReloadPropertiesFile()
{
    std::lock_guard lock(m_lock);
    std::u16string warning = ConfigureFromPropertiesFile(true);
    ConfigureLogFileAppender();
    if (!warning.empty()) LogGlobal(qxlog::Warn(), u"{0:%s}", warning);
    LogGlobal(qxlog::Debug(), u"Log config changed.");
}

void CLoggerManager::ConfigureLogFileAppender()
{
    std::lock_guard lock(m_lock);
    const std::u16string path = GetLogFilePath();
    auto root = log4cxx::Logger::getRootLogger();
    auto appender = root->getAppender(kFileAppenderName);
    if (!appender) return;
    if (path.empty()) {
        // Set up without a usable file: an appender left with none would only
        // complain at every line.
        if (m_started.load() != 0) root->removeAppender(appender);
        return;
    }
    try {
        const std::string file = ToUtf8(path);
        // Checked again at every reconfiguration: log4cxx reopens it by name.
        if (const std::u16string refusal = qxlog_detail::PrepareLogFile(file); !refusal.empty()) {
            LogGlobal(qxlog::Warn(), u"Log file {0:%s} is not used ({1:%s}); logging stays as it was", path, refusal);
            return;
        }
        log4cxx::helpers::Pool pool;
        if (auto rolling = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(appender)) {
            // Both policies are new each time: an activated appender keeps the
            // policies it was first given, whatever its options say later.
            const int backups = m_maxLogs - 1;
            auto trigger = std::make_shared<log4cxx::rolling::SizeBasedTriggeringPolicy>();
            trigger->setMaxFileSize(static_cast<std::size_t>(m_maxFileSize));
            // (Not setMaxBackupIndex or setMaximumFileSize: they build log4cxx's own
            // policies.)
            rolling->setRollingPolicy(std::make_shared<qxlog_detail::KestrovaRollingPolicy>(backups));
            rolling->setTriggeringPolicy(trigger);
            rolling->setFile(file);
            rolling->activateOptions(pool);
        } else if (auto plain = log4cxx::cast<log4cxx::FileAppender>(appender)) {
            plain->setFile(file);
            plain->activateOptions(pool);
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
    }
}

void CLoggerManager::GetLogSettings(std::int32_t& level, std::int32_t& maxFileSize, std::int32_t& maxLogs) const
{
    std::lock_guard lock(m_lock);
    level = m_logLevel;
    maxFileSize = m_maxFileSize;
    maxLogs = m_maxLogs;
}

void CLoggerManager::SetLogLevel(std::int32_t level)
{
    std::lock_guard lock(m_lock);
    m_logLevel = level;
    const std::u16string name = LevelName(level);
    if (!name.empty()) SetLoggerLevel(name, u"");
}

void CLoggerManager::SetMaxFileSize(std::int32_t bytes)
{
    std::lock_guard lock(m_lock);
    m_maxFileSize = ClampSize(bytes);
    if (m_maxFileSize != bytes)
        NoteOrLogWarning(Format(u"Log file size {0:%d} is out of range; using {1:%d}", bytes, m_maxFileSize));
    ConfigureLogFileAppender();
}

void CLoggerManager::SetMaxLogs(std::int32_t files)
{
    std::lock_guard lock(m_lock);
    m_maxLogs = ClampCount(files);
    if (m_maxLogs != files)
        NoteOrLogWarning(Format(u"Number of log files {0:%d} is out of range; using {1:%d}", files, m_maxLogs));
    ConfigureLogFileAppender();
}

void CLoggerManager::SetLogSettings(std::int32_t level, std::int32_t maxFileSize, std::int32_t maxLogs)
{
    std::lock_guard lock(m_lock);
    SetLogLevel(level);
    SetMaxFileSize(maxFileSize);
    SetMaxLogs(maxLogs);
}

void CLoggerManager::SaveLogSettings()
{
    std::lock_guard lock(m_lock);
    if (m_productKey.empty()) return;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, m_productKey, KEY_WRITE) != ERROR_SUCCESS) return;
    SetRegDWORD(key, m_valuePrefix + u"LogLevel", m_logLevel);
    SetRegDWORD(key, m_valuePrefix + u"LogSize", m_maxFileSize);
    SetRegDWORD(key, m_valuePrefix + u"MaxLogs", m_maxLogs);
}

void CLoggerManager::ReloadLogSettings()
{
    std::lock_guard lock(m_lock);
    std::int32_t level = m_logLevel, size = m_maxFileSize, count = m_maxLogs;
    if (!ReadRegistrySettings(level, size, count)) return;
    // Compared after clamping, so an out-of-range value is reported once, not at
    // every change of the key.
    if (level != m_logLevel) SetLogLevel(level);
    if (ClampSize(size) != m_maxFileSize) SetMaxFileSize(size);
    if (ClampCount(count) != m_maxLogs) SetMaxLogs(count);
}

void CLoggerManager::SetLoggerLevel(std::u16string_view levelName, std::u16string_view loggerName)
{
    std::u16string upper(levelName);
    ToUpper(upper);
    LoggerPtr logger = GetNamedLogger(loggerName);
    if (!logger) return;
    const std::pair<const char16_t*, log4cxx::LevelPtr> levels[] = {
        {u"DEBUG", log4cxx::Level::getDebug()}, {u"INFO", log4cxx::Level::getInfo()},
        {u"WARN", log4cxx::Level::getWarn()},   {u"ERROR", log4cxx::Level::getError()},
        {u"FATAL", log4cxx::Level::getFatal()}, {u"OFF", log4cxx::Level::getOff()},
    };
    for (const auto& [name, level] : levels) {
        if (upper.find(name) != std::u16string::npos) {
            logger->setLevel(level);
            return;
        }
    }
}

std::int32_t CLoggerManager::LevelFromName(std::u16string_view levelName)
{
    std::u16string upper(levelName);
    ToUpper(upper);
    const std::pair<const char16_t*, std::int32_t> levels[] = {
        {u"DEBUG", LogLevelTrace}, {u"INFO", LogLevelInfo}, {u"WARN", LogLevelWarning}, {u"ERROR", LogLevelError}};
    for (const auto& [name, number] : levels)
        if (upper.find(name) != std::u16string::npos) return number;
    return LogLevelInfo;
}

std::int32_t CLoggerManager::GetRootLevel()
{
    const auto level = log4cxx::Logger::getRootLogger()->getLevel();
    if (!level) return LogLevelInfo;
    if (level->equals(log4cxx::Level::getError())) return LogLevelError;
    if (level->equals(log4cxx::Level::getWarn())) return LogLevelWarning;
    if (level->equals(log4cxx::Level::getDebug())) return LogLevelTrace;
    return LogLevelInfo;
}

std::u16string CLoggerManager::GetLoggerLevel(std::u16string_view loggerName) const
{
    LoggerPtr logger = loggerName.empty() ? log4cxx::Logger::getRootLogger()
                                          : log4cxx::LogManager::exists(ToUtf8(loggerName));
    if (!logger) return {};
    auto level = logger->getLevel();
    return level ? FromUtf8(level->toString()) : std::u16string();
}

std::vector<std::u16string> CLoggerManager::GetLogFileNames() const
{
    static constexpr CSourceLocation here{__FILE__, "CLoggerManager::GetLogFileNames", __LINE__};
    std::u16string dir, base;
    {
        std::lock_guard lock(m_lock);
        dir = m_logDir;
        base = m_logBaseName;
    }
    std::vector<std::u16string> files;
    if (base.empty()) return files;
    const std::string dirUtf8 = ToUtf8(dir);
    const std::string prefix = ToUtf8(base) + ".log";
    DIR* folder = ::opendir(dirUtf8.c_str());
    if (!folder) {
        LogOSErrorA(here, plat::Win32FromErrno(errno), "FindFirstFile");
        return files;
    }
    while (dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st {};
        const std::string full = JoinPath(dirUtf8, name);
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back(FromUtf8(full));
    }
    ::closedir(folder);
    std::sort(files.begin(), files.end());
    if (files.empty()) LogOSErrorA(here, ERROR_FILE_NOT_FOUND, "FindFirstFile");
    return files;
}

void CLoggerManager::DeleteLogFiles()
{
    std::u16string active;
    {
        std::lock_guard lock(m_lock);
        auto appender = log4cxx::Logger::getRootLogger()->getAppender(kFileAppenderName);
        try {
            if (auto rolling = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(appender)) {
                log4cxx::helpers::Pool pool;
                rolling->rollover(pool);
            }
            if (auto file = log4cxx::cast<log4cxx::FileAppender>(appender)) active = FromUtf8(file->getFile());
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e);
        }
    }
    for (const auto& file : GetLogFileNames()) {
        // The file log4cxx writes to stays: removing it would make every later
        // line vanish with it.
        if (file == active) continue;
        ::unlink(ToUtf8(file).c_str());
    }
}

void CLoggerManager::StopWatching() noexcept
{
    std::unique_ptr<CLog4cxxConfig> watcher;
    {
        std::lock_guard lock(m_lock);
        watcher = std::move(m_watcher);
    }
    if (!watcher) return;
    watcher->Stop(); // without the lock: a reload in progress needs it
    watcher.reset();
    g_watcherRunning = false;
}

bool CLoggerManager::IsWatching() const noexcept
{
    std::lock_guard lock(m_lock);
    return m_watcher && m_watcher->IsRunning();
}

// --- CLog4cxxConfig -----------------------------------------------------------------

CLog4cxxConfig::CLog4cxxConfig(CLoggerManager& manager, std::u16string path)
    : m_manager(manager), m_path(std::move(path))
{
}

CLog4cxxConfig::~CLog4cxxConfig()
{
    Stop();
    if (m_fileNotify >= 0) ::close(m_fileNotify);
}

void CLog4cxxConfig::Start()
{
    if (m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        std::uint32_t error = 0;
        m_seen = ReadStamp(error);
        m_lastError = error;
    }
    const std::size_t slash = m_path.rfind(u'/');
    const std::u16string folder = slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : m_path.substr(0, slash);
    const std::u16string name = slash == std::u16string::npos ? m_path : m_path.substr(slash + 1);
    m_stopEvent.reset(plat::sync::CreateEvent(true, false));
    m_change.reset(m_stopEvent ? plat::sync::FindFirstFileChangeNotification(folder, name) : nullptr);
    std::uint32_t error = m_change ? 0 : plat::GetLastError();
    // A folder its user may only pass through: its file can still be watched.
    if (!m_change && m_stopEvent && error == ERROR_ACCESS_DENIED) error = WatchFile();
    if (!m_change && m_fileNotify < 0) {
        m_stopEvent.reset();
        m_manager.NoteOrLogWarning(Format(u"Log configuration file {0:%s} is not watched (error {1:%u}); a change "
                                          u"to it takes effect at the next start",
                                          m_path, error));
        return;
    }
    m_stopping = false;
    m_thread = std::thread([this] { Run(); });
}

void CLog4cxxConfig::Stop() noexcept
{
    m_stopping = true;
    if (!m_thread.joinable()) return;
    plat::sync::SetEvent(m_stopEvent.get());
    try {
        m_thread.join();
    } catch (...) {
    }
    m_change.reset();
    m_stopEvent.reset();
    if (m_fileNotify >= 0) ::close(m_fileNotify);
    m_fileNotify = -1;
}

std::uint32_t CLog4cxxConfig::WatchFile()
{
    // The stop event wakes the thread through its descriptor here.
    if (plat::sync::EventDescriptor(m_stopEvent.get()) < 0) return plat::GetLastError();
    m_fileNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fileNotify < 0) return plat::Win32FromErrno(errno);
    m_fileWatch = ::inotify_add_watch(m_fileNotify, ToUtf8(m_path).c_str(), kFileWatchEvents);
    if (m_fileWatch < 0) {
        const int err = errno;
        ::close(m_fileNotify);
        m_fileNotify = -1;
        return plat::Win32FromErrno(err);
    }
    m_fileWatched = true;
    m_lossSaid = false;
    return 0;
}

void CLog4cxxConfig::RunOnFile()
{
    const int stop = plat::sync::EventDescriptor(m_stopEvent.get());
    for (;;) {
        pollfd fds[2] = {{stop, POLLIN, 0}, {m_fileNotify, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LogOSErrorA(QX_HERE, plat::Win32FromErrno(errno), "poll");
            return;
        }
        if (m_stopping || fds[0].revents != 0) return;
        if (!TakeFileEvents()) continue;
        // Watched again before the check, so a change made during it wakes us again.
        WatchPathAgain(false);
        try {
            UpdateConfig();
        } catch (...) {
            // A failed check is made again at the next change.
        }
        // A file removed and then written anew (as an installation replaces one)
        // may be there by now.
        if (!m_fileWatched) WatchPathAgain(true);
        {
            std::lock_guard lock(m_mutex);
            ++m_checks;
        }
        m_checked.notify_all();
    }
}

bool CLog4cxxConfig::TakeFileEvents()
{
    alignas(inotify_event) char events[4096];
    bool change = false;
    for (;;) {
        const ssize_t got = ::read(m_fileNotify, events, sizeof events);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += sizeof(inotify_event) + event->len;
            // A lost queue may hide a change; a watch given up for a newer file
            // says nothing more.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                change = true;
            } else if (event->wd == m_fileWatch) {
                change = true;
                if ((event->mask & IN_IGNORED) != 0) m_fileWatched = false;
            }
        }
    }
    return change;
}

void CLog4cxxConfig::WatchPathAgain(bool sayLoss)
{
    // The same file keeps its watch; a file renamed onto the path gets one, and
    // the one moved away is given up.
    const int watch = ::inotify_add_watch(m_fileNotify, ToUtf8(m_path).c_str(), kFileWatchEvents);
    if (watch >= 0) {
        if (watch != m_fileWatch && m_fileWatched) ::inotify_rm_watch(m_fileNotify, m_fileWatch);
        m_fileWatch = watch;
        m_fileWatched = true;
        m_lossSaid = false;
        return;
    }
    // Nothing at the path: a file moved away is still watched, and its next
    // change (its removal, say) looks again; a removed one leaves nothing to see.
    const std::uint32_t error = plat::Win32FromErrno(errno);
    if (m_fileWatched || m_lossSaid || !sayLoss) return;
    m_lossSaid = true;
    LogGlobal(qxlog::Warn(), u"Log configuration file {0:%s} is no longer watched (error {1:%u}); a change to it takes "
                             u"effect at the next start",
              m_path, error);
}

void CLog4cxxConfig::Run()
{
    ::pthread_setname_np(::pthread_self(), "LogConfigWatch");
    if (m_fileNotify >= 0) {
        RunOnFile();
        return;
    }
    const plat::sync::HANDLE handles[] = {m_stopEvent.get(), m_change.get()};
    for (;;) {
        const DWORD result = plat::sync::WaitForMultipleObjects(2, handles, plat::sync::INFINITE);
        if (m_stopping || result == plat::sync::WAIT_OBJECT_0) return;
        if (result != plat::sync::WAIT_OBJECT_0 + 1) {
            // Our own two handles: a wait that fails once fails for good.
            LogOSErrorA(QX_HERE, plat::GetLastError(), "WaitForMultipleObjects");
            return;
        }
        // Asked for before the check, so a change made during it wakes us again.
        plat::sync::FindNextChangeNotification(m_change.get());
        try {
            UpdateConfig();
        } catch (...) {
            // A failed check is made again at the next change.
        }
        {
            std::lock_guard lock(m_mutex);
            ++m_checks;
        }
        m_checked.notify_all();
    }
}

// Counted under the check state's own lock, not a counter's of its own: a test
// that reads the count takes that lock, which orders what it did before against
// the next check (the file change between them is invisible to a race detector).
std::uint64_t CLog4cxxConfig::ChecksMade() const
{
    std::lock_guard lock(m_mutex);
    return m_checks;
}

bool CLog4cxxConfig::AwaitChecks(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_checked.wait_for(lock, timeout, [&] { return m_checks >= count; });
}

std::optional<CLog4cxxConfig::Stamp> CLog4cxxConfig::ReadStamp(std::uint32_t& errorCode) const
{
    errorCode = 0;
    struct stat st {};
    if (::stat(ToUtf8(m_path).c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) errorCode = plat::Win32FromErrno(errno);
        return std::nullopt;
    }
    Stamp stamp;
    stamp.seconds = st.st_mtim.tv_sec;
    stamp.nanoseconds = st.st_mtim.tv_nsec;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    return stamp;
}

bool CLog4cxxConfig::UpdateConfig()
{
    if (m_stopping) return false;
    std::uint32_t error = 0;
    std::optional<Stamp> stamp = ReadStamp(error);
    bool changed = false;
    bool report = false;
    {
        std::lock_guard lock(m_mutex);
        if (error != 0) {
            // Once per failure, not at every change.
            report = error != m_lastError;
            m_lastError = error;
        } else {
            m_lastError = 0;
            changed = stamp != m_seen;
            m_seen = stamp;
        }
    }
    if (report) LogOSErrorA(QX_HERE, error, "CreateFile");
    // A file that went away leaves the configuration as it is.
    if (!changed || !stamp || m_stopping) return false;
    m_manager.ReloadPropertiesFile();
    return true;
}
