#pragma once
// The one place that sets log4cxx up for a program.
//
// The manager configures log4cxx from the module's properties file
// ("<module>Log.properties" in the configuration folder), points the rolling file
// appender "KestrovaLogFile" at "<module>.log" in the log folder with the size and
// number of files from the registry ("<prefix>LogLevel", "<prefix>LogSize",
// "<prefix>MaxLogs" under the module's key), sets the root level, and afterwards
// applies the settings the server or the registry sends, lists and deletes the log
// files, and (in the service and the session agent) reloads the properties file
// when it changes.
//
// Promises beyond the plain set-up:
// - Logging always works: a missing, unreadable, untrusted or useless properties
//   file gives a default configuration (the rolling file alone) and one warning.
// - A properties file is trusted only when it and its folder belong to the
//   process's user and are writable by that user alone; it cannot move the log file.
// - Sizes and counts are clamped to what works (see kMinLogSize, kMaxLogFiles).
// - Backups always lie beside the log file ("<name>.log.1" the newest); with one
//   file a rollover empties it.
// - Each process rolls its own file: a second process of the same module at the
//   same time logs to "<module>.<program>.log" (see GetLogFilePath).
// - A library loaded into another program may keep a log of its own (see
//   LogFileChoice): its name and folder replace the module's, nothing else does.
// - The log file and its lock are owner-only whatever the umask, and never
//   opened through a symbolic link nor as a FIFO, device or folder: such a thing
//   in place of either is passed over, with a warning, for the next name above;
//   a rollover never reopens a name someone else filled. With no usable name the
//   process logs to no file and says so in the system log.
// - The watcher is a thread owned by the manager; StopWatching (or the destructor)
//   stops and joins it. Neither logs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/sync/Sync.h"

class CPropertyService;
class CLoggerManager;

// The program that sets logging up.
enum _EKestrovaModule : std::int32_t {
    ModuleKestrova = 0,
    ModuleKestrovaQX = 1,
    ModuleKestrovaSession = 2, // and any value not listed
    ModuleKestrovaAdmin = 3,
};

// The level numbers of the registry and of the trace-log settings.
enum ELogLevel : std::int32_t {
    LogLevelError = 0,
    LogLevelWarning = 1,
    LogLevelInfo = 2,
    LogLevelTrace = 3,
};

// Watches the properties file and reloads log4cxx's configuration when it changes.
// Its thread sleeps until the folder reports a change of that file (a write
// closed, a rename onto or away, a removal, new times or mode) or Stop wakes it;
// then it compares the file's size, time and identity with what it saw last
// (recorded at Start, so the first edit counts).
// A folder its user may only pass through (the session's programs' configuration
// folder, 0711) cannot be watched; the file itself is then, by its path, and
// after every change the path is watched again, so a file replaced by a rename
// stays watched. What this cannot see is a file made anew after the one watched
// went (removed, or moved away and no longer changed): that is taken up at the
// next start, and said once. A file or folder that cannot be watched at all
// leaves logging as it is, without reloads, and says so once. UpdateConfig is one
// check; tests call it directly.
class CLog4cxxConfig {
public:
    CLog4cxxConfig(CLoggerManager& manager, std::u16string path);
    ~CLog4cxxConfig();
    CLog4cxxConfig(const CLog4cxxConfig&) = delete;
    CLog4cxxConfig& operator=(const CLog4cxxConfig&) = delete;

    // Records the file's present state and starts the thread.
    void Start();
    // Stops and joins the thread. Idempotent, never throws, never logs.
    void Stop() noexcept;
    bool IsRunning() const noexcept { return m_thread.joinable(); }

    // Reloads when the file differs from what was seen last; true when it did.
    bool UpdateConfig();

    const std::u16string& GetPath() const noexcept { return m_path; }

    // For tests: the checks the thread has made after a change notice, and a wait
    // (on the real clock, bounded) until it has made that many.
    std::uint64_t ChecksMade() const;
    bool AwaitChecks(std::uint64_t count, std::chrono::milliseconds timeout = plat::testing::kHangGuard) const;

private:
    struct Stamp {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        bool operator==(const Stamp&) const = default;
    };
    // The file's stamp; nullopt when it does not exist. errorCode gets the Win32
    // code of any other failure (0 when none).
    std::optional<Stamp> ReadStamp(std::uint32_t& errorCode) const;
    void Run();
    // Watches the file itself; the Win32 code of a failure (0 when watched).
    std::uint32_t WatchFile();
    void RunOnFile();
    // Takes the file watch's events; false when they were only about watches
    // given up (nothing to check).
    bool TakeFileEvents();
    // The path's present file watched (again). When there is none and the one
    // watched has gone, that is said once (if sayLoss).
    void WatchPathAgain(bool sayLoss);

    CLoggerManager& m_manager;
    const std::u16string m_path;
    mutable std::mutex m_mutex; // guards the check state below
    mutable std::condition_variable m_checked;
    std::optional<Stamp> m_seen;
    std::uint32_t m_lastError = 0;
    std::uint64_t m_checks = 0;
    std::atomic<bool> m_stopping{false};
    plat::sync::UniqueHandle m_stopEvent;
    plat::sync::UniqueHandle m_change;
    // Used instead of m_change when the folder cannot be watched: an inotify
    // instance on the file, the watch on its present file, and whether that
    // watch still sees anything (only the thread uses them once it runs).
    int m_fileNotify = -1;
    int m_fileWatch = -1;
    bool m_fileWatched = false;
    bool m_lossSaid = false;
    std::thread m_thread;
};

class CLoggerManager {
public:
    // Where a library loaded into someone else's process keeps its own log:
    // "<Name>.log" in Folder. An empty Name is the module's name, an empty Folder
    // the module's log folder. The properties file and the registry values stay
    // the module's. A name that is no plain file name is refused with a warning
    // and the module's used.
    struct LogFileChoice {
        std::u16string Name;
        std::u16string Folder;
    };

    static constexpr std::int32_t kDefaultLogLevel = LogLevelInfo;
    static constexpr std::int32_t kDefaultMaxFileSize = 1048576;
    static constexpr std::int32_t kDefaultMaxLogs = 5;
    // Below this size a file would roll over on nearly every line.
    static constexpr std::int32_t kMinLogSize = 65536;
    // The current file and at most 12 backups.
    static constexpr std::int32_t kMaxLogFiles = 13;

    // The process's manager (constructed, not set up).
    static CLoggerManager& GetInstance();
    // Sets the process's logging up on the first call; later calls return at once.
    static CLoggerManager& InitInstance(_EKestrovaModule module, bool watchPropertiesFile,
                                        const LogFileChoice& logFile = {});
    // True once logging is set up in this process (the flag every per-class logger
    // and trace scope reads).
    static bool IsInitialized() noexcept;

    // Attaches the event-log appender to "LogHelp.EventLogger" when it has none.
    // Without a property service, Init uses the process's one for the module.
    explicit CLoggerManager(CPropertyService* propertyService = nullptr);
    ~CLoggerManager();
    CLoggerManager(const CLoggerManager&) = delete;
    CLoggerManager& operator=(const CLoggerManager&) = delete;

    // Runs Init on the first call for this manager; false when it had run before.
    bool InitOnce(_EKestrovaModule module, bool watchPropertiesFile, const LogFileChoice& logFile = {});

    static std::u16string ModuleName(_EKestrovaModule module);
    static std::u16string ValuePrefix(_EKestrovaModule module);

    void GetLogSettings(std::int32_t& level, std::int32_t& maxFileSize, std::int32_t& maxLogs) const;
    // Stores the level; "ERROR", "WARN", "INFO" or "DEBUG" goes to the root logger,
    // and any other number leaves the root level as it is.
    void SetLogLevel(std::int32_t level);
    // Store (clamped) and apply to "KestrovaLogFile" when the root logger has it.
    void SetMaxFileSize(std::int32_t bytes);
    void SetMaxLogs(std::int32_t files);
    void SetLogSettings(std::int32_t level, std::int32_t maxFileSize, std::int32_t maxLogs);
    // The trace-log settings record of the configuration (Level, LogSizeLimit,
    // LogCountLimit).
    template <class TraceLogRecord>
        requires requires(const TraceLogRecord& r) {
            r.Level;
            r.LogSizeLimit;
            r.LogCountLimit;
        }
    void ApplyTraceLogSettings(const TraceLogRecord& settings)
    {
        SetLogSettings(settings.Level, settings.LogSizeLimit, settings.LogCountLimit);
    }
    // Writes the three registry values; nothing when the key cannot be opened, a
    // COSException when a write fails.
    void SaveLogSettings();
    // Re-reads the three registry values and applies those that changed.
    void ReloadLogSettings();

    // Sets the first of DEBUG, INFO, WARN, ERROR, FATAL, OFF that the upper-cased
    // name contains on the logger (the root for an empty name); otherwise nothing.
    void SetLoggerLevel(std::u16string_view levelName, std::u16string_view loggerName);
    // The name of the logger's own level; "" when it has none or does not exist.
    std::u16string GetLoggerLevel(std::u16string_view loggerName) const;

    // The level number of a level name: the first of "DEBUG" (3), "INFO" (2),
    // "WARN" (1), "ERROR" (0) that the upper-cased name contains; 2 for none.
    static std::int32_t LevelFromName(std::u16string_view levelName);
    // The root logger's level as a number: ERROR 0, WARN 1, DEBUG 3, any other 2.
    static std::int32_t GetRootLevel();

    // This process's log files (the current one and its backups), sorted by name.
    std::vector<std::u16string> GetLogFileNames() const;
    // Rolls the log file over and deletes every other log file of this process.
    void DeleteLogFiles();
    // Points "KestrovaLogFile" (when the root logger has it) at this process's log
    // file with the stored size and number of files.
    void ConfigureLogFileAppender();

    // Stops and joins the properties-file watcher. Never logs.
    void StopWatching() noexcept;
    bool IsWatching() const noexcept;

    const std::u16string& GetModuleName() const noexcept { return m_moduleName; }
    const std::u16string& GetValuePrefix() const noexcept { return m_valuePrefix; }
    const std::u16string& GetProductKey() const noexcept { return m_productKey; }
    const std::u16string& GetPropertiesFilePath() const noexcept { return m_propertiesPath; }
    // Where this process logs ("<log folder>/<module>.log" unless another process
    // of the module holds that name).
    std::u16string GetLogFilePath() const;

private:
    friend class CLog4cxxConfig;

    void Init(_EKestrovaModule module, bool watch, const LogFileChoice& logFile);
    // Reads the three registry values, the arguments being the defaults; false
    // when the key cannot be opened.
    bool ReadRegistrySettings(std::int32_t& level, std::int32_t& size, std::int32_t& count) const;
    void ChooseLogFileName();
    // Configures log4cxx from the properties file. At start-up an unusable file
    // still leaves the default file appender; at a reload it leaves the present
    // configuration. Returns the warning to log, empty when the file was used.
    std::u16string ConfigureFromPropertiesFile(bool reload);
    // Called by the watcher when the file changed.
    void ReloadPropertiesFile();
    void EnsureDefaultFileAppender();
    void NoteOrLogWarning(std::u16string text);

    CPropertyService* m_propertyService;
    // Guards the settings and every reconfiguration of log4cxx by this manager.
    mutable std::recursive_mutex m_lock;
    std::atomic<std::int32_t> m_started{0};
    bool m_initialized = false;
    std::u16string m_moduleName;
    std::u16string m_productKey;
    std::u16string m_valuePrefix;
    std::u16string m_logDir;
    std::u16string m_logName; // the file's name before any suffix: the module's unless chosen
    std::u16string m_logBaseName;
    std::u16string m_propertiesPath;
    std::int32_t m_logLevel = kDefaultLogLevel;
    std::int32_t m_maxFileSize = kDefaultMaxFileSize;
    std::int32_t m_maxLogs = kDefaultMaxLogs;
    std::vector<std::u16string> m_pendingWarnings; // noted before logging was set up
    int m_nameLockFd = -1;                         // holds the log file's name for this process
    std::unique_ptr<CLog4cxxConfig> m_watcher;
};
