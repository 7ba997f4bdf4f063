#include "shutdown/ServiceProtocol.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/WinError.h"
#include "platform/identity/Security.h"
#include "platform/nls/Resources.h"
#include "platform/osversion/OsVersion.h"
#include "platform/registry/Registry.h"
#include "shutdown/tests/ProtocolTestSupport.h"

using namespace qxexittest;

namespace {

// Processes above every Linux pid: listed, never there to be opened.
constexpr DWORD kGonePid = 0x00400000u;

// True once the process has ended by SIGKILL (reaped then); false when it is
// still running after a generous real-time bound.
bool EndsKilled(Processes& processes, pid_t pid)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(plat::testing::kHangGuard.count())) == 1;
    ::close(fd);
    return ended && processes.WasKilled(pid);
}

class ServiceProtocolTest : public ::testing::Test {
protected:
    ServiceProtocolTest() { plat::testing::SetModuleFileName(plat::GetProgramModule(), Utf16(ProgramPath())); }
    ~ServiceProtocolTest() override
    {
        plat::sec::SetProcessTable(nullptr);
        plat::testing::ResetResources();
    }

    static std::u16string Utf16(const std::string& s) { return plat::Utf8ToUtf16(s); }
    std::string Dir(const std::string& relative) const { return m_root.Path() + "/" + relative; }
    std::string ProgramPath() const { return Dir("inst/bin/QXExit"); }
    // Names no other test program running at the same time uses.
    static std::string Name(const std::string& base) { return base + std::to_string(::getpid()) + ".exe"; }

    plat::testing::TempStateRoot m_root;
};

TEST_F(ServiceProtocolTest, RulesTerminateAbortOrIgnoreTheProcessesTheyName)
{
    enum Target { Running, TwoRunning, WillNotDie, CannotBeOpened, NotRunning };
    enum KeyForm { Same, LowerCase, NoExtension };
    const struct {
        const char* what;
        KeyForm key;
        std::string value;
        Target target;
        bool proceed;
        std::uint32_t delay;
        bool killed;
    } cases[] = {
        {"terminate", Same, "Terminate", Running, true, 1, true},
        {"every process of the name", Same, "Terminate", TwoRunning, true, 1, true},
        {"key and value in lower case", LowerCase, "kill", Running, true, 1, true},
        {"kill-else-abort, process will not die", Same, "KillElseAbort", WillNotDie, false, 1, false},
        {"plain kill, process will not die", Same, "Kill", WillNotDie, true, 1, false},
        {"terminate-else-abort, cannot be opened", Same, "TerminateElseAbort", CannotBeOpened, false, 0, false},
        {"plain terminate, cannot be opened", Same, "Terminate", CannotBeOpened, true, 0, false},
        {"kill-else-abort that succeeds", LowerCase, "killelseabort", Running, true, 1, true},
        {"abort while it runs", Same, "Abort", Running, false, 0, false},
        {"cancel while it runs", LowerCase, "cancel", Running, false, 0, false},
        {"abort when it does not run", Same, "Abort", NotRunning, true, 0, false},
        {"unknown rule", Same, "Ignore", Running, true, 0, false},
        {"key without the extension", NoExtension, "Terminate", Running, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = Name("Notepad");
        std::string key = name;
        if (c.key == LowerCase)
            for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (c.key == NoExtension) key.resize(key.size() - 4);

        Processes processes(Dir("procs"));
        auto table = std::make_shared<ProcessesPlus>();
        plat::sec::SetProcessTable(table);
        std::vector<pid_t> running;
        const pid_t bystander = processes.Start(Name("Bystander"));
        if (c.target == Running || c.target == TwoRunning) running.push_back(processes.Start(name));
        if (c.target == TwoRunning) running.push_back(processes.Start(name));
        if (c.target == WillNotDie) {
            // Listed with its path as the system lists a process that is going.
            table->Add(static_cast<DWORD>(processes.StartEnded(name)), Utf16(Dir("procs/" + name)));
        }
        if (c.target == CannotBeOpened) table->Add(kGonePid, Utf16(Dir("procs/" + name)));

        const CExitIni ini = CExitIni::Parse("[Processes]\n" + key + "=" + c.value + "\n");
        const ExitIniOutcome outcome = ApplyExitIni(ini);
        EXPECT_EQ(outcome.proceed, c.proceed);
        EXPECT_EQ(outcome.delaySeconds, c.delay);
        for (pid_t pid : running) {
            if (c.killed)
                EXPECT_TRUE(EndsKilled(processes, pid));
            else
                EXPECT_TRUE(Processes::IsRunning(pid));
        }
        EXPECT_TRUE(Processes::IsRunning(bystander));
    }
}

TEST_F(ServiceProtocolTest, ShutdownDelayIsRaisedToOneSecondOnlyByATermination)
{
    const struct {
        const char* what;
        const char* delay;
        bool terminates;
        std::uint32_t seconds;
    } cases[] = {
        {"no delay, a process terminated", "0", true, 1},
        {"five seconds, a process terminated", "5", true, 5},
        {"five seconds, nothing to terminate", "5", false, 5},
        {"leading number of the text", " 12 seconds", false, 12},
        {"no number", "soon", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Processes processes(Dir("procs"));
        plat::sec::SetProcessTable(std::make_shared<ProcessesPlus>());
        const std::string name = Name("Editor");
        const pid_t pid = c.terminates ? processes.Start(name) : 0;
        const CExitIni ini = CExitIni::Parse(std::string("[General]\nShutdownDelay=") + c.delay +
                                             "\n[Processes]\n" + name + "=Terminate\n");
        const ExitIniOutcome outcome = ApplyExitIni(ini);
        EXPECT_TRUE(outcome.proceed);
        EXPECT_EQ(outcome.delaySeconds, c.seconds);
        if (c.terminates) {
            EXPECT_TRUE(EndsKilled(processes, pid));
        }
    }
}

// The manual clock, with the length of each wait noted.
class RecordingClock final : public plat::IClock {
public:
    explicit RecordingClock(plat::ManualClock& clock) : m_clock(clock) {}
    FILETIME Now() const override { return m_clock.Now(); }
    std::uint64_t Monotonic() const override { return m_clock.Monotonic(); }
    std::uint64_t SinceBoot() const override { return m_clock.SinceBoot(); }
    std::uint64_t ProcessAge() const override { return m_clock.ProcessAge(); }
    bool WaitUntil(std::uint64_t deadline, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& wake) const override
    {
        {
            std::lock_guard guard(m_mutex);
            m_waits.push_back(deadline - m_clock.Monotonic());
        }
        return m_clock.WaitUntil(deadline, lock, cv, wake);
    }
    std::vector<std::uint64_t> Waits() const
    {
        std::lock_guard guard(m_mutex);
        return m_waits;
    }

private:
    plat::ManualClock& m_clock;
    mutable std::mutex m_mutex;
    mutable std::vector<std::uint64_t> m_waits;
};

TEST_F(ServiceProtocolTest, TheDelayIsWaitedOnTheClockBeforeTheShutdownGoesOn)
{
    Processes processes(Dir("procs"));
    plat::sec::SetProcessTable(std::make_shared<ProcessesPlus>());
    const std::string name = Name("Editor");
    const pid_t pid = processes.Start(name);
    WriteFile(Dir("inst/bin/QXExit.ini"), "[General]\nShutdownDelay=5\n[Processes]\n" + name + "=Kill\n");

    plat::ManualClock manual;
    RecordingClock clock(manual);
    std::ostringstream errors;
    int result = -1;
    std::thread run([&] { result = RunExitIniRules(clock, errors); });
    ASSERT_TRUE(manual.AwaitWaitsStarted(1));
    EXPECT_EQ(clock.Waits(), std::vector<std::uint64_t>{5 * plat::kTicksPerSecond});
    manual.AdvanceSeconds(5);
    run.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(EndsKilled(processes, pid));
    EXPECT_EQ(errors.str(), "");
}

TEST_F(ServiceProtocolTest, ACancelledShutdownAndAFileWithoutDelayDoNotWait)
{
    Processes processes(Dir("procs"));
    plat::sec::SetProcessTable(std::make_shared<ProcessesPlus>());
    const std::string name = Name("Setup");
    processes.Start(name);
    plat::ManualClock manual;
    RecordingClock clock(manual);
    std::ostringstream errors;

    WriteFile(Dir("inst/bin/QXExit.ini"), "[General]\nShutdownDelay=5\n[Processes]\n" + name + "=Abort\n");
    EXPECT_EQ(RunExitIniRules(clock, errors), 0);
    WriteFile(Dir("inst/bin/QXExit.ini"), "[Processes]\n" + name + "=Ignore\n");
    EXPECT_EQ(RunExitIniRules(clock, errors), 1);
    std::filesystem::remove(Dir("inst/bin/QXExit.ini"));
    EXPECT_EQ(RunExitIniRules(clock, errors), 1);
    EXPECT_TRUE(clock.Waits().empty());
}

TEST_F(ServiceProtocolTest, TheFileIsLookedForInDataDirThenDataBesideTheProgramThenItsFolder)
{
    const std::string dataDir = Dir("data/QXExit.ini");
    const std::string besideData = Dir("inst/Data/QXExit.ini");
    const std::string inFolder = Dir("inst/bin/QXExit.ini");
    const struct {
        const char* what;
        std::optional<std::string> dataDirValue;
        std::vector<std::string> files;
        std::optional<std::string> found;
    } cases[] = {
        {"DataDir with a trailing /", Dir("data/"), {dataDir, besideData, inFolder}, dataDir},
        {"DataDir without a trailing /", Dir("data"), {dataDir, besideData, inFolder}, dataDir},
        {"DataDir without the file: the program's folder, not Data", Dir("data"), {besideData, inFolder}, inFolder},
        {"DataDir without the file, nothing beside", Dir("data"), {besideData}, std::nullopt},
        {"no DataDir: Data beside the program's folder", std::nullopt, {besideData, inFolder}, besideData},
        {"empty DataDir counts as none", std::string(), {besideData, inFolder}, besideData},
        {"no DataDir, no Data file", std::nullopt, {inFolder}, inFolder},
        {"no file anywhere", std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Quorlan"); // a fresh key each time
        for (const char* folder : {"data", "inst/Data", "inst/bin"}) std::filesystem::remove_all(Dir(folder));
        if (c.dataDirValue) SetDataDir(Utf16(*c.dataDirValue));
        for (const std::string& file : c.files) WriteFile(file, "[General]\n");
        EXPECT_EQ(FindExitIniPath(), c.found);
    }
}

TEST_F(ServiceProtocolTest, AFileOthersCouldChangeIsIgnoredWithALine)
{
    Processes processes(Dir("procs"));
    plat::sec::SetProcessTable(std::make_shared<ProcessesPlus>());
    const std::string name = Name("Setup");
    const pid_t pid = processes.Start(name);
    const std::string file = Dir("inst/bin/QXExit.ini");
    const std::string rules = "[Processes]\n" + name + "=Kill\n";
    const struct {
        const char* what;
        mode_t fileMode;
        mode_t folderMode;
        uid_t owner;
        std::size_t padding;
    } cases[] = {
        {"writable by others", 0666, 0755, 0, 0},
        {"writable by the group", 0664, 0755, 0, 0},
        {"in a folder others can write to", 0644, 0777, 0, 0},
        {"owned by another user", 0644, 0755, 65534, 0},
        {"larger than the cap", 0644, 0755, 0, kMaxExitIniSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0 && ::geteuid() != 0) continue; // only root can give a file away
        WriteFile(file, rules + std::string(c.padding, ';'), c.fileMode);
        ::chmod(Dir("inst/bin").c_str(), c.folderMode);
        const uid_t owner = c.owner != 0 ? c.owner : ::geteuid();
        ASSERT_EQ(::chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
        std::ostringstream errors;
        EXPECT_FALSE(LoadExitIni(errors));
        EXPECT_NE(errors.str().find(file + " is ignored"), std::string::npos) << errors.str();
        ::chmod(Dir("inst/bin").c_str(), 0755);
    }
    EXPECT_TRUE(Processes::IsRunning(pid));

    WriteFile(file, rules, 0644);
    ASSERT_EQ(::chown(file.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    std::ostringstream errors;
    const auto ini = LoadExitIni(errors);
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->Keys(u"Processes"), std::vector<std::u16string>{Utf16(name)});
    EXPECT_EQ(errors.str(), "");
}

TEST_F(ServiceProtocolTest, TheShutdownPrivilegeIsEnabledWhenTheTokenHoldsIt)
{
    using namespace plat::sec;
    const DWORD self = GetCurrentProcessId();
    const auto enabled = [](const TokenInfo& token) {
        for (const auto& p : token.privileges)
            if (p.luid.LowPart == 19) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
        return false;
    };
    const struct {
        const char* what;
        bool holdsPrivilege;
        DWORD tokenOpenError;
        DWORD platformId;
        int result;
        bool enabledAfter;
    } cases[] = {
        {"token holds it", true, 0, VER_PLATFORM_WIN32_NT, 0, true},
        {"token lacks it", false, 0, VER_PLATFORM_WIN32_NT, 0, false},
        {"token cannot be opened", true, ERROR_ACCESS_DENIED, VER_PLATFORM_WIN32_NT, -1, false},
        {"Windows 9x family", true, 0, VER_PLATFORM_WIN32_WINDOWS, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::RegKey version;
        ASSERT_EQ(version.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\WindowsVersion", KEY_ALL_ACCESS),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::RegSetValueEx(version, u"PlatformId", REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&c.platformId), sizeof(DWORD)),
                  ERROR_SUCCESS);
        auto table = std::make_shared<FakeProcessTable>();
        TokenInfo token = MakeLocalSystemToken();
        if (!c.holdsPrivilege) std::erase_if(token.privileges, [](const auto& p) { return p.luid.LowPart == 19; });
        table->AddProcess(self, u"QXExit", token, 0, c.tokenOpenError);
        SetProcessTable(table);
        EXPECT_EQ(EnablePrivilegeForShutdown(), c.result);
        EXPECT_EQ(enabled(*table->TokenOf(self)), c.enabledAfter);
    }
}

} // namespace
