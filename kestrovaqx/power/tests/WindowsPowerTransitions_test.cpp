#include "kestrovaqx/power/WindowsPowerTransitions.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/QuorlanException.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/Security.h"
#include "platform/nls/Resources.h"
#include "platform/osversion/OsVersion.h"
#include "platform/power/PowerActions.h"
#include "platform/registry/Registry.h"

using testsupport::ScopedLogCapture;

namespace {

class WindowsPowerTransitionsTest : public ::testing::Test {
protected:
    WindowsPowerTransitionsTest()
    {
        std::filesystem::create_directories(ServiceFolder());
        ::chmod(ServiceFolder().c_str(), 0755);
        plat::testing::SetModuleFileName(plat::GetProgramModule(), plat::Utf8ToUtf16(ServiceFolder() + "/kestrovaqx"));
    }
    ~WindowsPowerTransitionsTest() override
    {
        plat::testing::ResetResources();
        plat::RegClearInjectedFailures();
        plat::SetPowerActionFailure("ExitWindowsEx", 0);
        plat::SetPowerActionFailure("SetSuspendState", 0);
        plat::sec::SetProcessTable(nullptr);
    }

    std::string ServiceFolder() const { return m_root.Join("svc"); }
    std::string ProgramPath() const { return ServiceFolder() + "/QXExit"; }
    void PlaceProgram(mode_t mode = 0755) const
    {
        std::filesystem::copy_file(QXEXIT_PATH, ProgramPath(), std::filesystem::copy_options::overwrite_existing);
        ::chmod(ProgramPath().c_str(), mode);
    }
    static void SetQXExit(std::optional<std::int32_t> value)
    {
        const plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_ALL_ACCESS);
        if (value)
            SetRegistryDWORD(key, u"QXExit", *value);
        else
            plat::RegDeleteValue(key, u"QXExit");
    }
    static std::vector<plat::PowerJournalEntry> Journal()
    {
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
        return entries;
    }
    static void SetPlatformId(DWORD id)
    {
        plat::RegKey version;
        ASSERT_EQ(version.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\WindowsVersion", KEY_ALL_ACCESS),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::RegSetValueEx(version, u"PlatformId", REG_DWORD, reinterpret_cast<const BYTE*>(&id),
                                      sizeof id),
                  ERROR_SUCCESS);
    }
    // True when this process has no child left, ended or not.
    static bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    testsupport::ScopedStateRoot m_root;
    ScopedLogCapture m_log;
};

TEST_F(WindowsPowerTransitionsTest, TheFlagsReachTheSystemDirectlyOrThroughTheExternalProgram)
{
    PlaceProgram();
    CWindowsPowerTransitions transitions;
    const struct {
        bool reboot, force;
        const char* action;
        const char* detail;
    } cases[] = {
        {false, false, "PowerOff", "flags=9 reason=0"},
        {false, true, "PowerOff", "flags=13 reason=0"},
        {true, false, "Reboot", "flags=2 reason=0"},
        {true, true, "Reboot", "flags=6 reason=0"},
    };
    std::uint64_t started = 0;
    for (const bool external : {false, true}) {
        SetQXExit(external ? 1 : 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.detail) + (external ? " through QXExit" : " directly"));
            ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
            m_log->Clear();
            ShutOffOptions options;
            options.reboot = c.reboot;
            options.force = c.force;
            transitions.ShutOff(options);
            if (external) {
                ASSERT_TRUE(transitions.ExitProgramsReaped().AwaitAtLeast(++started, plat::testing::kHangGuard));
            }
            const auto journal = Journal();
            ASSERT_EQ(journal.size(), 1u);
            EXPECT_EQ(journal[0].action, c.action);
            EXPECT_EQ(journal[0].detail, c.detail);
            EXPECT_EQ(m_log->Contains("Calling QXExit"), external);
            EXPECT_EQ(m_log->Contains("Calling ExitWindowsEx"), !external);
        }
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(WindowsPowerTransitionsTest, WithoutAUsableExternalProgramTheServiceShutsDownItself)
{
    enum Program { Present, Missing, NotExecutable, InOpenFolder };
    const struct {
        const char* what;
        std::optional<std::int32_t> value;
        Program program;
        bool registryFails;
        bool noModulePath;
        const char* line; // the line that says why, if any
    } cases[] = {
        {"value absent", std::nullopt, Present, false, false, nullptr},
        {"value 0", 0, Present, false, false, nullptr},
        {"key cannot be opened", 1, Present, true, false, nullptr},
        {"program missing", 1, Missing, false, false, "Could not find "},
        {"folder writable by others", 1, InOpenFolder, false, false, "Will not start "},
        {"program cannot be started", 1, NotExecutable, false, false, "CreateProcess"},
        {"service's own path unknown", 1, Present, false, true, nullptr},
    };
    CWindowsPowerTransitions transitions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        m_log->Clear();
        std::filesystem::remove(ProgramPath());
        ::chmod(ServiceFolder().c_str(), c.program == InOpenFolder ? 0777 : 0755);
        if (c.program != Missing) PlaceProgram(c.program == NotExecutable ? 0644 : 0755);
        SetQXExit(c.value);
        if (c.registryFails) plat::RegInjectFailure(plat::RegOp::Create, ERROR_ACCESS_DENIED, u"KestrovaQX", -1);
        if (c.noModulePath) plat::testing::FailGetModuleFileName(ERROR_ACCESS_DENIED);

        ShutOffOptions options;
        transitions.ShutOff(options);
        plat::RegClearInjectedFailures();
        plat::testing::FailGetModuleFileName(0);

        const auto journal = Journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].detail, "flags=9 reason=0");
        EXPECT_TRUE(m_log->Contains("Calling ExitWindowsEx"));
        EXPECT_EQ(m_log->Contains("Calling QXExit"), c.value.value_or(0) != 0 && !c.registryFails);
        if (c.line) {
            EXPECT_TRUE(m_log->Contains(c.line)) << ::testing::PrintToString(m_log->Messages());
        }
        if (c.program == Missing) {
            EXPECT_TRUE(m_log->Contains("Could not find " + ProgramPath() + "; will try to shutdown using ExitWindowsEx"));
        }
    }
    ::chmod(ServiceFolder().c_str(), 0755);
    EXPECT_EQ(transitions.ExitProgramsReaped().Value(), 0u);
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(WindowsPowerTransitionsTest, ShutOffEnablesTheShutdownPrivilegeTheTokenHolds)
{
    using namespace plat::sec;
    const DWORD self = GetCurrentProcessId();
    const auto shutdownEnabled = [](const FakeProcessTable& table, DWORD pid) {
        const TokenInfo token = *table.TokenOf(pid);
        for (const auto& p : token.privileges)
            if (p.luid.LowPart == 19) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
        return false;
    };
    const struct {
        const char* what;
        DWORD platformId;
        bool holdsPrivilege;
        bool enabledAfter;
    } cases[] = {
        {"NT kernel, token holds it", VER_PLATFORM_WIN32_NT, true, true},
        {"NT kernel, token lacks it: no error", VER_PLATFORM_WIN32_NT, false, false},
        {"Windows 9x family: tokens are not touched", VER_PLATFORM_WIN32_WINDOWS, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetPlatformId(c.platformId);
        auto table = std::make_shared<FakeProcessTable>();
        TokenInfo token = MakeLocalSystemToken();
        if (!c.holdsPrivilege) std::erase_if(token.privileges, [](const auto& p) { return p.luid.LowPart == 19; });
        table->AddProcess(self, u"kestrovaqx", token);
        SetProcessTable(table);
        CWindowsPowerTransitions transitions;
        ShutOffOptions options;
        EXPECT_NO_THROW(transitions.ShutOff(options));
        EXPECT_EQ(shutdownEnabled(*table, self), c.enabledAfter);
    }

    // A token that cannot be opened stops the shutdown.
    SetPlatformId(VER_PLATFORM_WIN32_NT);
    auto table = std::make_shared<FakeProcessTable>();
    table->AddProcess(self, u"kestrovaqx", MakeLocalSystemToken(), 0, ERROR_ACCESS_DENIED);
    SetProcessTable(table);
    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    CWindowsPowerTransitions transitions;
    ShutOffOptions options;
    EXPECT_THROW(transitions.ShutOff(options), COSException);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(WindowsPowerTransitionsTest, SleepStatesAreAskedOfTheSystemAndFailuresRaise)
{
    CWindowsPowerTransitions transitions;
    transitions.Hibernate();
    transitions.Suspend();
    const auto journal = Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].action, "Hibernate");
    EXPECT_EQ(journal[1].action, "Suspend");
    EXPECT_EQ(journal[1].detail, "force=0 wakeupEventsDisabled=0");

    plat::SetPowerActionFailure("SetSuspendState", ERROR_ACCESS_DENIED);
    plat::SetPowerActionFailure("ExitWindowsEx", ERROR_ACCESS_DENIED);
    EXPECT_THROW(transitions.Hibernate(), COSException);
    EXPECT_THROW(transitions.Suspend(), COSException);
    ShutOffOptions options;
    EXPECT_THROW(transitions.ShutOff(options), COSException);
    EXPECT_TRUE(m_log->Contains("SetSuspendState(SUSPEND)"));

    // Windows 98 (4.10) has no hibernation.
    plat::RegKey version;
    ASSERT_EQ(version.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\WindowsVersion", KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    const DWORD major = 4, minor = 10;
    plat::RegSetValueEx(version, u"MajorVersion", REG_DWORD, reinterpret_cast<const BYTE*>(&major), sizeof major);
    plat::RegSetValueEx(version, u"MinorVersion", REG_DWORD, reinterpret_cast<const BYTE*>(&minor), sizeof minor);
    plat::SetPowerActionFailure("SetSuspendState", 0);
    try {
        transitions.Hibernate();
        ADD_FAILURE() << "no raise";
    } catch (const COSException&) {
        ADD_FAILURE() << "a sanity failure was expected";
    } catch (const CQuorlanException&) {
    }
    EXPECT_TRUE(m_log->Contains("Hibernate is not supported on Windows 98"));
    EXPECT_EQ(Journal().size(), 2u);
}

} // namespace
