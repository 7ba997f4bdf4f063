#include "common/LoggerManager.h"

#include <gtest/gtest.h>

#include <log4cxx/helpers/pool.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/net/syslogappender.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/PropertyService.h"
#include "common/QuorlanException.h"
#include "common/RegistryHelpers.h"
#include "common/tests/TestHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/base/Text.h"
#include "platform/shell/ShellFolders.h"

namespace fs = std::filesystem;
using testhelpers::A;
using testhelpers::ReadFile;

namespace {

int CountOf(const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// A file appender "KestrovaLogFile" that tries to write somewhere else.
std::string Properties(const std::string& rootLevel, const std::string& elsewhere)
{
    return "log4j.rootLogger=" + rootLevel +
           ", KestrovaLogFile\n"
           "log4j.appender.KestrovaLogFile=org.apache.log4j.RollingFileAppender\n"
           "log4j.appender.KestrovaLogFile.File=" +
           elsewhere +
           "\n"
           "log4j.appender.KestrovaLogFile.MaxBackupIndex=9\n"
           "log4j.appender.KestrovaLogFile.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.KestrovaLogFile.layout.ConversionPattern=%-5p %c - %m%n\n";
}

log4cxx::rolling::RollingFileAppenderPtr FileAppender()
{
    return log4cxx::cast<log4cxx::rolling::RollingFileAppender>(
        log4cxx::Logger::getRootLogger()->getAppender("KestrovaLogFile"));
}

// Rolls the log file over more often than any window holds and counts the
// backups beside it.
int BackupsKept()
{
    auto appender = FileAppender();
    if (!appender) return -1;
    const fs::path active = appender->getFile();
    auto backups = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(active.parent_path())) {
            if (entry.path().filename().string().rfind(active.filename().string() + ".", 0) == 0)
                found.push_back(entry.path());
        }
        return found;
    };
    for (const auto& old : backups()) fs::remove(old);
    log4cxx::helpers::Pool pool;
    for (int i = 0; i < 15; ++i) appender->rollover(pool);
    return static_cast<int>(backups().size());
}

std::string RootLevel() { return log4cxx::Logger::getRootLogger()->getLevel()->toString(); }

// Brings log4cxx back to a program that has not set logging up.
void ResetLogging()
{
    log4cxx::LogManager::resetConfiguration();
    auto events = qxlog::EventLogger();
    qxlog::SetEventLogAppender(nullptr);
    events->setLevel(log4cxx::Level::getError());
    events->setAdditivity(false);
    qxlog::SetLoggingInitialized(false);
}

class LoggerManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLogging();
        ASSERT_EQ(m_key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        plat::RegClearInjectedFailures();
        ResetLogging();
    }

    std::string LogDir() const { return m_root.Join("Logs"); }
    std::string LogFile() const { return LogDir() + "/KestrovaQX.log"; }
    std::string ConfigFile(const std::string& module = "KestrovaQX") const
    {
        return m_root.Join("Data/Config/" + module + "Log.properties");
    }
    std::string Elsewhere() const { return m_root.Join("elsewhere/never.log"); }

    // Loads the property service and writes the module's properties file
    // (owner-only, as an administrator leaves it).
    void Prepare(const std::string& properties, const std::u16string& module = u"KestrovaQX")
    {
        m_properties.Load(module);
        if (!properties.empty()) WriteProperties(properties, A(module));
    }
    void WriteProperties(const std::string& text, const std::string& module = "KestrovaQX")
    {
        const std::string path = ConfigFile(module);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), 0600);
    }
    void SetDWORD(const std::u16string& name, std::int32_t value) { SetRegistryDWORD(m_key, name, value); }

    static void WriteLines(int count, const char* text = "a line long enough to fill the log file soon enough")
    {
        for (int i = 0; i < count; ++i) LogGlobal(qxlog::Info(), u"{0:%d} {1:%S}", i, text);
    }

    testsupport::ScopedStateRoot m_root;
    plat::RegKey m_key;
    CPropertyService m_properties;
};

TEST_F(LoggerManagerTest, SetUpLogsToTheModulesFileInTheLogFolder)
{
    Prepare(Properties("DEBUG", Elsewhere()));
    CLoggerManager manager(&m_properties);
    EXPECT_FALSE(CLoggerManager::IsInitialized());
    EXPECT_TRUE(manager.InitOnce(ModuleKestrovaQX, false));
    EXPECT_TRUE(CLoggerManager::IsInitialized());
    EXPECT_EQ(manager.GetModuleName(), u"KestrovaQX");
    EXPECT_EQ(manager.GetValuePrefix(), u"KestrovaQX");
    EXPECT_EQ(manager.GetProductKey(), u"Software\\Quorlan\\KestrovaQX");
    EXPECT_EQ(A(manager.GetPropertiesFilePath()), ConfigFile());
    EXPECT_EQ(A(manager.GetLogFilePath()), LogFile());

    std::int32_t level = 0, size = 0, count = 0;
    manager.GetLogSettings(level, size, count);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(size, 1048576);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(RootLevel(), "INFO"); // the registry's level wins over the file's DEBUG

    const std::string text = ReadFile(LogFile());
    EXPECT_NE(text.find("============>  First Logging Message [PID=" + std::to_string(::getpid()) + ", Module=/"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(Elsewhere()));

    // Only the first set-up counts.
    EXPECT_FALSE(manager.InitOnce(ModuleKestrovaSession, false));
    EXPECT_EQ(manager.GetModuleName(), u"KestrovaQX");

    EXPECT_EQ(BackupsKept(), 4);
    EXPECT_FALSE(fs::exists(m_root.Join("elsewhere")));
}

TEST_F(LoggerManagerTest, RegistryLevelSizeAndCountTakeEffect)
{
    SetDWORD(u"KestrovaQXLogLevel", 3);
    SetDWORD(u"KestrovaQXLogSize", 65536);
    SetDWORD(u"KestrovaQXMaxLogs", 3);
    // Backups that the file would send elsewhere still go beside the log file.
    Prepare(Properties("ERROR", Elsewhere()) +
            "log4j.appender.KestrovaLogFile.rollingPolicy=org.apache.log4j.rolling.FixedWindowRollingPolicy\n"
            "log4j.appender.KestrovaLogFile.rollingPolicy.FileNamePattern=" +
            Elsewhere() + ".%i\n");
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    EXPECT_EQ(RootLevel(), "DEBUG");
    EXPECT_EQ(BackupsKept(), 2);

    WriteLines(6000); // about 400 KB: several rollovers
    const auto files = manager.GetLogFileNames();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(A(files[0]), LogFile());
    EXPECT_EQ(A(files[1]), LogFile() + ".1");
    EXPECT_EQ(A(files[2]), LogFile() + ".2");
    for (const auto& file : files) EXPECT_LE(fs::file_size(A(file)), 65536u + 200u) << A(file);
    EXPECT_NE(ReadFile(LogFile()).find("5999 a line"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_root.Join("elsewhere")));
}

TEST_F(LoggerManagerTest, LevelNumbersMapAtSetUpAndWhenApplied)
{
    SetDWORD(u"KestrovaQXLogLevel", 7);
    Prepare(Properties("DEBUG", Elsewhere()));
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    EXPECT_EQ(RootLevel(), "WARN");

    const std::pair<std::int32_t, const char*> cases[] = {{0, "ERROR"}, {3, "DEBUG"}, {7, "DEBUG"},
                                                          {-1, "DEBUG"}, {1, "WARN"}, {2, "INFO"}};
    for (const auto& [number, expected] : cases) {
        manager.SetLogLevel(number);
        std::int32_t level = 0, size = 0, count = 0;
        manager.GetLogSettings(level, size, count);
        EXPECT_EQ(level, number);
        EXPECT_EQ(RootLevel(), expected) << number; // an unknown number leaves the level alone
    }
}

TEST_F(LoggerManagerTest, OutOfRangeSizesAndCountsAreClamped)
{
    SetDWORD(u"KestrovaQXLogSize", 1);
    SetDWORD(u"KestrovaQXMaxLogs", -4);
    Prepare(Properties("INFO", Elsewhere()));
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    std::int32_t level = 0, size = 0, count = 0;
    manager.GetLogSettings(level, size, count);
    EXPECT_EQ(size, CLoggerManager::kMinLogSize);
    EXPECT_EQ(count, 1);
    EXPECT_NE(ReadFile(LogFile()).find("Log file size 1 in the registry is out of range; using 65536"),
              std::string::npos);

    // One file: a rollover empties it instead of leaving a backup, and a line is
    // not a rollover.
    WriteLines(3000);
    EXPECT_FALSE(fs::exists(LogFile() + ".1"));
    EXPECT_LE(fs::file_size(LogFile()), 65536u + 200u);
    EXPECT_GT(fs::file_size(LogFile()), 1000u);

    const std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> cases[] = {
        {0, 0, CLoggerManager::kMinLogSize, 1},
        {-100, 100, CLoggerManager::kMinLogSize, CLoggerManager::kMaxLogFiles},
        {2000000, 4, 2000000, 4},
    };
    for (const auto& [inSize, inCount, outSize, outCount] : cases) {
        manager.SetLogSettings(2, inSize, inCount);
        manager.GetLogSettings(level, size, count);
        EXPECT_EQ(size, outSize) << inSize;
        EXPECT_EQ(count, outCount) << inCount;
        EXPECT_EQ(BackupsKept(), outCount - 1);
        EXPECT_EQ(FileAppender()->getFile(), LogFile());
    }
}

TEST_F(LoggerManagerTest, ServerAndRegistryChangesAreAppliedAndSaved)
{
    Prepare(Properties("INFO", Elsewhere()));
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);

    SetDWORD(u"KestrovaQXMaxLogs", 3);
    manager.ReloadLogSettings();
    std::int32_t level = 0, size = 0, count = 0;
    manager.GetLogSettings(level, size, count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(size, 1048576);
    EXPECT_EQ(BackupsKept(), 2);

    struct {
        std::int32_t Id = 9, Level = 0, LogSizeLimit = 100000, LogCountLimit = 2;
    } record;
    manager.ApplyTraceLogSettings(record);
    EXPECT_EQ(RootLevel(), "ERROR");
    EXPECT_EQ(BackupsKept(), 1);
    manager.SaveLogSettings();
    EXPECT_EQ(GetRegistryDWORD(m_key, u"KestrovaQXLogLevel", -1), 0);
    EXPECT_EQ(GetRegistryDWORD(m_key, u"KestrovaQXLogSize", -1), 100000);
    EXPECT_EQ(GetRegistryDWORD(m_key, u"KestrovaQXMaxLogs", -1), 2);

    plat::RegInjectFailure(plat::RegOp::Set, ERROR_ACCESS_DENIED);
    EXPECT_THROW(manager.SaveLogSettings(), COSException);

    // Without the key the stored settings stay and nothing is written.
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX"), ERROR_SUCCESS);
    manager.ReloadLogSettings();
    EXPECT_NO_THROW(manager.SaveLogSettings());
    manager.GetLogSettings(level, size, count);
    EXPECT_EQ(size, 100000);
}

TEST_F(LoggerManagerTest, UnusablePropertiesFilesFallBackWithOneWarning)
{
    struct Case {
        const char* name;
        std::string text; // empty: no file
        const char* reason;
    };
    const Case cases[] = {
        {"missing", "", "is not used (No such file or directory)"},
        {"garbage", "\x01\x7f\xff=\n==\nnot a setting at all\n\\", "gives the root logger no appender"},
        {"no root appender", "log4j.rootLogger=DEBUG\n", "gives the root logger no appender"},
        {"unknown appender", "log4j.rootLogger=INFO, Nope\n", "leaves the root logger without a working appender"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogging();
        fs::remove(ConfigFile());
        fs::remove(LogFile());
        Prepare(c.text);
        CLoggerManager manager(&m_properties);
        manager.InitOnce(ModuleKestrovaQX, false);
        EXPECT_TRUE(CLoggerManager::IsInitialized());
        ASSERT_TRUE(FileAppender());
        WriteLines(1);
        const std::string text = ReadFile(LogFile());
        EXPECT_EQ(CountOf(text, "WARN"), 1) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find("0 a line"), std::string::npos) << text;
    }
}

TEST_F(LoggerManagerTest, UntrustedPropertiesFilesAreIgnored)
{
    const std::string elsewhere = Elsewhere();
    const std::pair<const char*, std::function<bool(const std::string&)>> cases[] = {
        {"writable by group or others", [](const std::string& p) { return ::chmod(p.c_str(), 0666) == 0; }},
        {"its folder is writable by group or others",
         [](const std::string& p) { return ::chmod(fs::path(p).parent_path().c_str(), 0770) == 0; }},
        {"symbolic link",
         [](const std::string& p) {
             fs::rename(p, p + ".real");
             fs::create_symlink(p + ".real", p);
             return true;
         }},
        {"not owned by root or by the service's user",
         [](const std::string& p) { return ::geteuid() == 0 && ::chown(p.c_str(), 4242, 4242) == 0; }},
    };
    for (const auto& [reason, spoil] : cases) {
        SCOPED_TRACE(reason);
        ResetLogging();
        fs::remove_all(m_root.Join("Data"));
        fs::remove(LogFile());
        Prepare(Properties("DEBUG", elsewhere));
        if (!spoil(ConfigFile())) {
            std::printf("skipped: %s\n", reason);
            continue;
        }
        CLoggerManager manager(&m_properties);
        manager.InitOnce(ModuleKestrovaQX, false);
        const std::string text = ReadFile(LogFile());
        EXPECT_NE(text.find(reason), std::string::npos) << text;
        EXPECT_EQ(CountOf(text, "WARN"), 1) << text;
        EXPECT_FALSE(fs::exists(elsewhere));
    }
}

// Each edit below makes exactly one change the watcher reacts to, so the test
// knows which check of the watcher's thread follows it.
TEST_F(LoggerManagerTest, WatcherReloadsAfterEveryKindOfEditAndStopsAtOnce)
{
    Prepare(Properties("INFO", Elsewhere()));
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    CLog4cxxConfig watcher(manager, manager.GetPropertiesFilePath());
    watcher.Start();
    ASSERT_TRUE(watcher.IsRunning());
    EXPECT_FALSE(watcher.UpdateConfig()); // nothing changed since the start

    const std::string file = ConfigFile();
    auto writeNew = [](const std::string& path, const std::string& text, mode_t mode) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        // (A mode set on the watched file itself would be a change of its own.)
        if (mode != 0600) {
            ASSERT_EQ(::fchmod(fd, mode), 0);
        }
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    };
    auto replace = [&](const std::string& text, mode_t mode) {
        writeNew(file + ".new", text, mode);
        ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    };
    struct Case {
        const char* edit;
        std::function<void()> make;
        const char* level;
        int keptWarnings; // "the log configuration stays as it was" added
    };
    const Case cases[] = {
        {"written in place",
         [&] {
             std::ofstream(file, std::ios::binary | std::ios::trunc) << Properties("DEBUG", Elsewhere());
         },
         "DEBUG", 0},
        {"replaced by a rename", [&] { replace(Properties("INFO", Elsewhere()), 0600); }, "INFO", 0},
        {"deleted", [&] { ::unlink(file.c_str()); }, "INFO", 0},
        {"made again", [&] { writeNew(file, Properties("WARN", Elsewhere()), 0600); }, "WARN", 0},
        {"replaced by one that others may write", [&] { replace(Properties("ERROR", Elsewhere()), 0646); }, "WARN",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        const std::uint64_t checks = watcher.ChecksMade();
        const int kept = CountOf(ReadFile(LogFile()), "the log configuration stays as it was");
        c.make();
        ASSERT_TRUE(watcher.AwaitChecks(checks + 1));
        EXPECT_EQ(RootLevel(), c.level);
        EXPECT_EQ(CountOf(ReadFile(LogFile()), "the log configuration stays as it was"), kept + c.keptWarnings);
        EXPECT_EQ(FileAppender()->getFile(), LogFile());
    }
    EXPECT_FALSE(fs::exists(Elsewhere()));
    EXPECT_FALSE(watcher.UpdateConfig()); // the thread saw the last edit

    // A change of another file of the folder is no check at all: the next check
    // made is the properties file's own.
    const std::uint64_t checks = watcher.ChecksMade();
    std::ofstream(m_root.Join("Data/Config/ServerConfig.xml")) << "<other/>";
    replace(Properties("DEBUG", Elsewhere()), 0600);
    ASSERT_TRUE(watcher.AwaitChecks(checks + 1));
    EXPECT_EQ(RootLevel(), "DEBUG");

    const auto before = std::chrono::steady_clock::now();
    watcher.Stop();
    EXPECT_FALSE(watcher.IsRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - before, plat::testing::kHangGuard);
    EXPECT_EQ(watcher.ChecksMade(), checks + 1);
}

TEST_F(LoggerManagerTest, OneWatcherPerProcessUnlessTheFolderCannotBeWatched)
{
    Prepare(Properties("INFO", Elsewhere()));
    {
        CLoggerManager manager(&m_properties);
        manager.InitOnce(ModuleKestrovaQX, true);
        EXPECT_TRUE(manager.IsWatching());
        CLoggerManager second(&m_properties);
        second.InitOnce(ModuleKestrovaQX, true);
        EXPECT_FALSE(second.IsWatching());
        manager.StopWatching();
        EXPECT_FALSE(manager.IsWatching());
    }

    // Without its folder there is nothing to watch: logging goes on, and says so,
    // and a later set-up may watch again.
    ResetLogging();
    fs::remove_all(m_root.Join("Data/Config"));
    {
        CLoggerManager unwatched(&m_properties);
        unwatched.InitOnce(ModuleKestrovaQX, true);
        EXPECT_FALSE(unwatched.IsWatching());
        EXPECT_NE(ReadFile(A(unwatched.GetLogFilePath())).find("is not watched"), std::string::npos);
    }
    ResetLogging();
    Prepare(Properties("INFO", Elsewhere()));
    CLoggerManager watching(&m_properties);
    watching.InitOnce(ModuleKestrovaQX, true);
    EXPECT_TRUE(watching.IsWatching());
}

TEST_F(LoggerManagerTest, ListsAndDeletesTheLogFiles)
{
    SetDWORD(u"KestrovaQXLogSize", 65536);
    SetDWORD(u"KestrovaQXMaxLogs", 3);
    Prepare(Properties("INFO", Elsewhere()));
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    WriteLines(3000);
    std::ofstream(LogDir() + "/Other.log") << "not ours";
    ASSERT_EQ(manager.GetLogFileNames().size(), 3u);

    manager.DeleteLogFiles();
    const auto left = manager.GetLogFileNames();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(A(left[0]), LogFile());
    EXPECT_TRUE(fs::exists(LogDir() + "/Other.log"));
    LogGlobal(qxlog::Info(), u"after the deletion");
    EXPECT_NE(ReadFile(LogFile()).find("after the deletion"), std::string::npos);

    // No files at all: an empty list and the search failure in the log.
    fs::remove(LogFile());
    testsupport::ScopedLogCapture capture("KestrovaGlobal");
    EXPECT_TRUE(manager.GetLogFileNames().empty());
    EXPECT_TRUE(capture->Contains("FindFirstFile"));
}

TEST_F(LoggerManagerTest, LoggerLevelsByName)
{
    CLoggerManager manager;
    const std::tuple<const char16_t*, const char16_t*, const char16_t*> cases[] = {
        {u"warning", u"Store.CEventStore", u"WARN"}, {u"Debug", u"Store.CEventStore", u"DEBUG"},
        {u"information", u"", u"INFO"},               {u"trace", u"", u"INFO"}, // no level in "TRACE"
        {u"off", u"Quiet", u"OFF"},                  {u"fatal error", u"Quiet", u"ERROR"},
    };
    for (const auto& [levelName, loggerName, expected] : cases) {
        manager.SetLoggerLevel(levelName, loggerName);
        EXPECT_EQ(manager.GetLoggerLevel(loggerName), expected) << A(levelName);
    }
    EXPECT_EQ(manager.GetLoggerLevel(u"Never.Made"), u"");
    EXPECT_FALSE(log4cxx::LogManager::exists("Never.Made"));
    GetNamedLogger(u"Only.Inherits");
    EXPECT_EQ(manager.GetLoggerLevel(u"Only.Inherits"), u"");
}

TEST_F(LoggerManagerTest, EventLoggerWritesToSyslogBeforeAndAfterSetUp)
{
    CLoggerManager manager(&m_properties);
    auto events = log4cxx::Logger::getLogger("LogHelp.EventLogger");
    auto check = [&] {
        EXPECT_EQ(events->getLevel(), log4cxx::Level::getError());
        EXPECT_FALSE(events->getAdditivity());
        auto all = events->getAllAppenders();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]->getName(), "EventAppender");
        EXPECT_TRUE(log4cxx::cast<log4cxx::net::SyslogAppender>(all[0]));
    };
    check();

    auto capture = std::make_shared<testsupport::CaptureAppender>();
    qxlog::SetEventLogAppender(capture);
    LogGlobal(qxlog::Warn(), u"not an error");
    LogGlobal(qxlog::Error(), u"early failure {0:%d}", 5);
    EXPECT_EQ(capture->Messages(), std::vector<std::string>{"early failure 5"});
    qxlog::SetEventLogAppender(nullptr);

    Prepare(Properties("INFO", Elsewhere()));
    manager.InitOnce(ModuleKestrovaQX, false);
    check();
    EXPECT_EQ(QXGetGlobalLogger()->getName(), "KestrovaGlobal");
}

TEST_F(LoggerManagerTest, SessionModuleUsesItsOwnFilesAndTheServicesValues)
{
    SetDWORD(u"KestrovaQXLogLevel", 0);
    SetDWORD(u"KestrovaSessionLogLevel", 3); // not the session's prefix
    Prepare(Properties("DEBUG", Elsewhere()), u"KestrovaSession");
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaSession, false);
    EXPECT_EQ(manager.GetModuleName(), u"KestrovaSession");
    EXPECT_EQ(manager.GetValuePrefix(), u"KestrovaQX");
    EXPECT_EQ(RootLevel(), "ERROR");
    std::u16string appData;
    ASSERT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &appData), S_OK);
    EXPECT_EQ(fs::path(A(manager.GetLogFilePath())), fs::path(A(appData)) / "Quorlan/Kestrova/Logs/KestrovaSession.log");
    EXPECT_TRUE(fs::exists(A(manager.GetLogFilePath())));

    EXPECT_EQ(CLoggerManager::ModuleName(static_cast<_EKestrovaModule>(9)), u"KestrovaSession");
    EXPECT_EQ(CLoggerManager::ValuePrefix(static_cast<_EKestrovaModule>(9)), u"KestrovaQX");
    EXPECT_EQ(CLoggerManager::ModuleName(ModuleKestrovaAdmin), u"KestrovaAdmin");
    EXPECT_EQ(CLoggerManager::ValuePrefix(ModuleKestrova), u"Kestrova");
}

// A library's own log: its name and folder replace the module's, and nothing
// else does; a name that would leave the folder is refused.
TEST_F(LoggerManagerTest, ALibrarysOwnLogTakesItsNameAndFolderAndNothingElse)
{
    SetDWORD(u"KestrovaQXLogSize", 65536);
    Prepare(Properties("DEBUG", Elsewhere()), u"KestrovaSession");
    std::u16string appData;
    ASSERT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &appData), S_OK);
    const fs::path userLogs = fs::path(A(appData)) / "Quorlan/Kestrova/Logs";
    const fs::path own = m_root.Join("own");
    struct Case {
        std::u16string name, folder;
        fs::path file;
        bool refused;
    };
    const Case cases[] = {
        {u"VrexProperties", u"", userLogs / "VrexProperties.log", false},
        {u"VrexProperties", plat::Utf8ToUtf16(own.string()), own / "VrexProperties.log", false},
        {u"", plat::Utf8ToUtf16(own.string()), own / "KestrovaSession.log", false},
        {u"../VrexProperties", u"", userLogs / "KestrovaSession.log", true},
        {u"a/b", u"", userLogs / "KestrovaSession.log", true},
        {u"..", u"", userLogs / "KestrovaSession.log", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(A(c.name) + " in " + A(c.folder));
        ResetLogging();
        {
            CLoggerManager manager(&m_properties);
            manager.InitOnce(ModuleKestrovaSession, false, {c.name, c.folder});
            EXPECT_EQ(fs::path(A(manager.GetLogFilePath())), c.file);
            EXPECT_EQ(manager.GetValuePrefix(), u"KestrovaQX");
            EXPECT_EQ(A(manager.GetPropertiesFilePath()), ConfigFile("KestrovaSession"));
            std::int32_t level = 0, size = 0, count = 0;
            manager.GetLogSettings(level, size, count);
            EXPECT_EQ(size, 65536); // the module's registry values
            WriteLines(1);
            EXPECT_EQ(fs::path(A(manager.GetLogFileNames().at(0))), c.file);
        }
        const std::string text = ReadFile(c.file.string());
        EXPECT_EQ(CountOf(text, "is no file name; logging as KestrovaSession"), c.refused ? 1 : 0) << text;
        fs::remove(c.file);
    }
    EXPECT_FALSE(fs::exists(userLogs.parent_path() / "VrexProperties"));
    EXPECT_FALSE(fs::exists(Elsewhere()));
}

TEST_F(LoggerManagerTest, TwoProcessesOfAModuleNeverShareAFile)
{
    Prepare(Properties("INFO", Elsewhere()));
    auto first = std::make_unique<CLoggerManager>(&m_properties);
    first->InitOnce(ModuleKestrovaQX, false);
    EXPECT_EQ(A(first->GetLogFilePath()), LogFile());

    // Another holder of the name (a second process; locks do not care).
    CLoggerManager second(&m_properties);
    second.InitOnce(ModuleKestrovaQX, false);
    const std::string secondFile = A(second.GetLogFilePath());
    EXPECT_NE(secondFile, LogFile());
    EXPECT_EQ(secondFile.rfind(LogDir() + "/KestrovaQX.", 0), 0u) << secondFile;
    EXPECT_NE(ReadFile(secondFile).find("Another process logs to KestrovaQX.log"), std::string::npos);
    for (const auto& file : second.GetLogFileNames()) EXPECT_NE(A(file), LogFile());

    first.reset();
    ResetLogging();
    CLoggerManager third(&m_properties);
    third.InitOnce(ModuleKestrovaQX, false);
    EXPECT_EQ(A(third.GetLogFilePath()), LogFile());
}

TEST_F(LoggerManagerTest, WithoutTheProductKeyLogsBelowTheStateRoot)
{
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX"), ERROR_SUCCESS);
    m_key.Reset();
    m_properties.Load(u"KestrovaQX");
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    EXPECT_EQ(A(manager.GetLogFilePath()), LogFile());
    EXPECT_NE(ReadFile(LogFile()).find("There is no configuration folder"), std::string::npos);
}

} // namespace

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST_F(LoggerManagerTest, TheLogFileIsOwnerOnlyWhateverTheUmaskAndAtEveryRollover)
{
    ScopedUmask open(0);
    Prepare(Properties("INFO", Elsewhere()));
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    ASSERT_EQ(A(manager.GetLogFilePath()), LogFile());
    EXPECT_EQ(ModeOf(LogFile()), 0600u);
    EXPECT_EQ(ModeOf(LogDir() + "/KestrovaQX.lock"), 0600u);
    log4cxx::helpers::Pool pool;
    ASSERT_TRUE(FileAppender()->rollover(pool));
    WriteLines(1);
    EXPECT_EQ(ModeOf(LogFile()), 0600u);
    EXPECT_EQ(ModeOf(LogFile() + ".1"), 0600u);
}

TEST_F(LoggerManagerTest, AHostileLogOrLockFileIsRefusedAndAnotherNameUsed)
{
    Prepare(Properties("INFO", Elsewhere()));
    for (const char* file : {"KestrovaQX.log", "KestrovaQX.lock"}) {
        for (const plat::testing::Hostile hostileKind : plat::testing::kHostileButSize) {
            SCOPED_TRACE(std::string(plat::testing::HostileName(hostileKind)) + " as " + file);
            fs::remove_all(LogDir());
            fs::create_directories(LogDir());
            plat::testing::HostileFiles target;
            const std::string path = LogDir() + "/" + file;
            target.Put(path, hostileKind);
            {
                CLoggerManager manager(&m_properties);
                manager.InitOnce(ModuleKestrovaQX, false);
                // The program's own name is the next choice.
                const std::string used = A(manager.GetLogFilePath());
                EXPECT_EQ(used.rfind(LogDir() + "/KestrovaQX.", 0), 0u) << used;
                EXPECT_NE(used, LogFile());
                const std::string text = ReadFile(used);
                EXPECT_NE(text.find("First Logging Message"), std::string::npos) << text;
                EXPECT_NE(text.find(path + " is not used (it is "), std::string::npos) << text;
                EXPECT_EQ(ModeOf(used), 0600u);
            }
            ResetLogging();
            EXPECT_TRUE(target.OutsideUntouched());
        }
    }
}

// A link in place of the log folder would put the log and its lock wherever it
// leads: the folder is refused, said on standard error, and nothing is written.
TEST_F(LoggerManagerTest, AHostileLogFolderIsRefusedAndNothingWrittenThroughIt)
{
    Prepare(Properties("INFO", Elsewhere()));
    plat::testing::HostileFiles target;
    const std::string outsideFolder = fs::path(target.Target()).parent_path().string();
    struct Case {
        const char* what;
        std::function<void()> put;
        const char* reason;
    } cases[] = {
        {"a link to a folder outside", [&] { fs::create_directory_symlink(outsideFolder, LogDir()); },
         "it is a symbolic link"},
        {"a link to a file outside", [&] { target.Put(LogDir(), plat::testing::Hostile::LinkToFile); },
         "it is a symbolic link"},
        {"a dangling link", [&] { target.Put(LogDir(), plat::testing::Hostile::DanglingLink); },
         "it is a symbolic link"},
        {"a FIFO", [&] { target.Put(LogDir(), plat::testing::Hostile::Fifo); }, "it is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(LogDir());
        c.put();
        ::testing::internal::CaptureStderr();
        {
            CLoggerManager manager(&m_properties);
            manager.InitOnce(ModuleKestrovaQX, false);
            EXPECT_EQ(manager.GetLogFilePath(), u"");
            LogGlobal(qxlog::Error(), u"a line with nowhere to go");
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Log folder " + LogDir()), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        ResetLogging();
        EXPECT_TRUE(target.OutsideUntouched());
        fs::remove(LogDir());
    }
}

TEST_F(LoggerManagerTest, ALinkPlacedAtTheLogFileIsNeitherRolledNorFollowed)
{
    Prepare(Properties("INFO", Elsewhere()));
    CLoggerManager manager(&m_properties);
    manager.InitOnce(ModuleKestrovaQX, false);
    plat::testing::HostileFiles target;
    log4cxx::helpers::Pool pool;
    for (auto kind : {plat::testing::Hostile::LinkToFile, plat::testing::Hostile::DanglingLink}) {
        // Placed while the file is open: a rollover would reopen the name.
        target.Put(LogFile(), kind);
        EXPECT_FALSE(FileAppender()->rollover(pool));
        WriteLines(3, "still logged");
        EXPECT_TRUE(target.OutsideUntouched());
        EXPECT_TRUE(fs::is_symlink(LogFile()));
        EXPECT_FALSE(fs::exists(LogFile() + ".1"));
        // A reconfiguration does not reopen it either.
        manager.SetMaxFileSize(2 * CLoggerManager::kMinLogSize);
        WriteLines(1);
        EXPECT_TRUE(target.OutsideUntouched());
    }
    // Once the name is free again, rolling over goes on as before.
    fs::remove(LogFile());
    EXPECT_TRUE(FileAppender()->rollover(pool));
    WriteLines(1, "after the roll");
    EXPECT_NE(ReadFile(LogFile()).find("after the roll"), std::string::npos);
    EXPECT_EQ(ModeOf(LogFile()), 0600u);
}

TEST_F(LoggerManagerTest, LevelNumbersFromNamesAndTheRootLevel)
{
    const std::pair<const char16_t*, std::int32_t> names[] = {
        {u"debug", 3}, {u"Warning", 1}, {u"FATAL", 2}, {u"INFO+DEBUG", 3}, {u"error", 0}, {u"", 2},
    };
    for (const auto& [name, number] : names) EXPECT_EQ(CLoggerManager::LevelFromName(name), number) << A(name);

    auto root = log4cxx::Logger::getRootLogger();
    const auto old = root->getLevel();
    const std::pair<log4cxx::LevelPtr, std::int32_t> levels[] = {
        {log4cxx::Level::getError(), 0}, {log4cxx::Level::getWarn(), 1}, {log4cxx::Level::getInfo(), 2},
        {log4cxx::Level::getDebug(), 3}, {log4cxx::Level::getFatal(), 2}, {log4cxx::Level::getTrace(), 2},
    };
    for (const auto& [level, number] : levels) {
        root->setLevel(level);
        EXPECT_EQ(CLoggerManager::GetRootLevel(), number) << level->toString();
    }
    root->setLevel(old);
}

} // namespace
