// The built service program in a fresh state root prepared as scripts/run.sh
// prepares one: the owners and modes its folders and files get, and a stop with
// hostile objects in place of the files it reads.
#include "kestrovaqx/tests/ServiceProgram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/files/testsupport/HostileFiles.h"

namespace {

using plat::testing::Hostile;

std::string Text(const std::string& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool EndedCleanly(const programtest::RunEnd& end)
{
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

// The owners-and-modes table of platform/stateroot/README.md, for what a set-up
// and a service start make (the user and session rows come with a logon, the
// scripts folder with the first saved script, com/ with a COM server).
struct Folder {
    const char* path;
    mode_t mode;
    // The mode of the files in it the table names nothing else for (0: none).
    mode_t files;
};
constexpr Folder kFolders[] = {
    {"", 0711, 0},          {"registry", 0755, 0644}, {"sessions", 0755, 0644}, {"run", 0711, 0600},
    {"power", 0755, 0600},  {"International", 0755, 0644},
    {"Data", 0711, 0600},   {"Data/Config", 0711, 0600},
    {"Logs", 0700, 0},      {"Tasks", 0700, 0},       {"WMI", 0700, 0},         {"windows", 0700, 0},
};
struct File {
    const char* path;
    mode_t mode;
};
constexpr File kFiles[] = {
    {"registry/registry.db", 0644}, {"registry/registry.db-wal", 0644}, {"registry/registry.db-shm", 0644},
    {"power/schemes.txt", 0644},    {"power/status.txt", 0644},         {"International/Locale", 0644},
    {"Data/Config/ScriptSigningKeys.txt", 0644}, {"Data/Config/KestrovaSessionLog.properties", 0644},
    {"sessions/console.lock", 0600},
};
// Made on demand only: a row is checked when its path exists.
const std::set<std::string> kOnDemand = {"sessions", "windows", "WMI", "International", "International/Locale",
                                         "Data/Config/ScriptSigningKeys.txt", "power/status.txt",
                                         "sessions/console.lock"};

TEST(StateRootTable, AfterRunShsSetUpAndAServiceStartEveryRowHoldsItsOwnerAndMode)
{
    programtest::SetUpRoot machine;
    ASSERT_TRUE(machine.SetUp()) << Text(machine.Output());
    ASSERT_TRUE(EndedCleanly(machine.StartAndStop())) << Text(machine.Output());

    const std::string root = machine.Root().Path();
    const auto check = [&](const std::string& relative, mode_t mode, bool folder) {
        SCOPED_TRACE(relative.empty() ? "the state root" : relative);
        struct stat st {};
        const std::string path = relative.empty() ? root : root + "/" + relative;
        if (::lstat(path.c_str(), &st) != 0) {
            EXPECT_TRUE(kOnDemand.count(relative) != 0) << "missing";
            return;
        }
        EXPECT_EQ(folder, S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << (st.st_mode & 07777) << " instead of " << mode;
    };
    std::set<std::string> named;
    for (const File& file : kFiles) named.insert(file.path);
    for (const Folder& folder : kFolders) {
        check(folder.path, folder.mode, true);
        if (folder.files == 0 || !std::filesystem::is_directory(root + "/" + folder.path)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/" + folder.path)) {
            const std::string relative = std::string(folder.path) + "/" + entry.path().filename().string();
            if (named.count(relative) != 0 || !entry.is_regular_file()) continue;
            check(relative, folder.files, false);
        }
    }
    for (const File& file : kFiles) check(file.path, file.mode, false);
}

// The session's programs are started without LANG or LC_ALL, so they take the
// machine's locale from the state root, as the service does where its own
// environment names none. The set-up gives the machine one: a start without a
// locale in its environment chooses it without a warning, and the same start
// on a machine without it still warns.
struct LocaleCase {
    const char* name;
    bool machineLocaleRemoved;
    bool warns;
};
constexpr LocaleCase kLocaleCases[] = {
    {"SetUpMachine", false, false},
    {"MachineWithoutLocale", true, true},
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class MachineLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(MachineLocale, AStartWithoutALocaleInItsEnvironmentWarnsOnlyWhereTheMachineHasNone)
{
    programtest::SetUpRoot machine;
    ASSERT_TRUE(machine.SetUp()) << Text(machine.Output());
    const std::string locale = machine.Root().Join("International/Locale");
    if (GetParam().machineLocaleRemoved) {
        ASSERT_EQ(::unlink(locale.c_str()), 0) << locale;
    }
    ASSERT_TRUE(EndedCleanly(machine.StartAndStop(plat::testing::kHangGuard, {"LANG=", "LC_ALL="})))
        << Text(machine.Output());

    const std::string log = Text(machine.Root().Join("Logs/KestrovaQX.log"));
    ASSERT_NE(log.find("Kestrova Client service started"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not get default machine locale") != std::string::npos, GetParam().warns) << log;
}

INSTANTIATE_TEST_SUITE_P(Machines, MachineLocale, ::testing::ValuesIn(kLocaleCases),
                         [](const ::testing::TestParamInfo<LocaleCase>& c) { return std::string(c.param.name); });

// Every file a set-up and one start and stop of the service read below the
// state root (found with strace -f -e trace=openat on such a run).
const char* const kFilesItReads[] = {
#include "kestrovaqx/tests/FilesTheServiceReads.inc"
};

class HostileStateFiles : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileStateFiles, TheStopEndsInBoundedTimeAndNothingOutsideIsWritten)
{
    const Hostile kind = GetParam();
    programtest::SetUpRoot machine;
    ASSERT_TRUE(machine.SetUp()) << Text(machine.Output());
    ASSERT_TRUE(EndedCleanly(machine.StartAndStop())) << Text(machine.Output());

    plat::testing::HostileFiles hostile;
    // A large file is sparse: a gigabyte that costs no disk and no time to make.
    constexpr std::uint64_t kLarge = (1ull << 30) - 1;
    for (const char* file : kFilesItReads) hostile.Put(machine.Root().Join(file), kind, kLarge);

    // A file that hung the service would keep its stop from ever ending: the
    // guard against a hang is the bound, never how fast a loaded machine is.
    const programtest::RunEnd end = machine.StartAndStop();
    EXPECT_TRUE(end.status.has_value()) << "still running after the hang guard\n" << Text(machine.Output());
    EXPECT_LT(end.took, plat::testing::kHangGuard);
    EXPECT_TRUE(hostile.OutsideUntouched());
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileStateFiles,
                         ::testing::Values(Hostile::Fifo, Hostile::LinkToFile, Hostile::Folder, Hostile::OverCap),
                         [](const ::testing::TestParamInfo<Hostile>& kind) {
                             switch (kind.param) {
                             case Hostile::Fifo: return std::string("Fifo");
                             case Hostile::LinkToFile: return std::string("Link");
                             case Hostile::Folder: return std::string("Folder");
                             default: return std::string("LargeFile");
                             }
                         });

} // namespace
