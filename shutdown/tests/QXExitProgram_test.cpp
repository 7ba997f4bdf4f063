// The built program, started as the service starts it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/files/testsupport/HostileFiles.h"
#include "shutdown/tests/ProtocolTestSupport.h"

using namespace qxexittest;

namespace {

struct ProgramRun {
    int exitCode = -1;
    std::string output; // what its message boxes show
    std::string errors;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class QXExitProgramTest : public ::testing::Test {
protected:
    std::string Dir(const std::string& relative) const { return m_root.Path() + "/" + relative; }

    // Runs the program with the arguments; it inherits the state root.
    ProgramRun Start(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> words{QXEXIT_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string errorsFile = Dir("stderr.txt");
        const std::string outputFile = Dir("stdout.txt");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_addopen(&actions, 2, errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        ProgramRun run;
        if (::posix_spawn(&pid, QXEXIT_PATH, &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        }
        ::posix_spawn_file_actions_destroy(&actions);
        run.output = ReadAll(outputFile);
        run.errors = ReadAll(errorsFile);
        return run;
    }

    plat::testing::TempStateRoot m_root;
};

TEST_F(QXExitProgramTest, TheFlagsArgumentAsksForTheShutdownAndOtherLinesAreCommands)
{
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string action; // empty: nothing asked of the machine
        std::string detail;
        std::string shown; // the beginning of standard output
    } cases[] = {
        {{"9"}, 0, "PowerOff", "flags=9 reason=0", ""},
        {{"13"}, 0, "PowerOff", "flags=13 reason=0", ""},
        {{"2"}, 0, "Reboot", "flags=2 reason=0", ""},
        {{"6"}, 0, "Reboot", "flags=6 reason=0", ""},
        // Two arguments are no service protocol; a digit is no command.
        {{"9", "x"}, 0, "", "", "QXExit Information\nQXExit v5.0.0.274 - Kestrova Shutdown Utility\n\nCommand Line"},
        {{"x"}, 0, "", "", "QXExit Information\nQXExit v5.0.0.274 - Kestrova Shutdown Utility\n\nCommand Line"},
        {{}, 0, "", "", "QXExit Information\nQXExit v5.0.0.274 - Kestrova Shutdown Utility\n\nPlatform: "},
        {{"Shutdown"}, 0, "Shutdown", "flags=1 reason=0", ""},
        // Through its hidden window on this desktop.
        {{"MonitorOff"}, 0, "MonitorPower", "lParam=2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        const ProgramRun run = Start(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.output.substr(0, c.shown.size()), c.shown);
        const auto journal = Journal();
        if (c.action.empty()) {
            EXPECT_TRUE(journal.empty());
        } else {
            ASSERT_EQ(journal.size(), 1u);
            EXPECT_EQ(journal[0].action, c.action);
            EXPECT_EQ(journal[0].detail, c.detail);
        }
    }
}

TEST_F(QXExitProgramTest, AnAbortRuleForARunningProcessCancelsTheShutdown)
{
    Processes processes(Dir("procs"));
    const std::string name = "Backup" + std::to_string(::getpid()) + ".exe";
    SetDataDir(plat::Utf8ToUtf16(Dir("data")));
    WriteFile(Dir("data/QXExit.ini"), "[Processes]\n" + name + "=Abort\n");

    EXPECT_EQ(Start({"9"}).exitCode, 0) << "the process does not run";
    EXPECT_EQ(Journal().size(), 1u);

    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    const pid_t pid = processes.Start(name);
    EXPECT_EQ(Start({"9"}).exitCode, 1);
    EXPECT_TRUE(Journal().empty());
    EXPECT_TRUE(Processes::IsRunning(pid));
}

TEST_F(QXExitProgramTest, ARefusedShutdownEndsWithOne)
{
    // Something that is not the journal in its place: the request cannot be recorded.
    plat::testing::HostileFiles hostile;
    for (const plat::testing::Hostile kind : plat::testing::kHostileButSize) {
        SCOPED_TRACE(plat::testing::HostileName(kind));
        hostile.Put(plat::PowerJournalPath(), kind);
        const ProgramRun run = Start({"9"});
        EXPECT_EQ(run.exitCode, 1);
        // Said on standard error, naming the journal and the reason.
        EXPECT_NE(run.errors.find("could not be recorded in the power journal " + plat::PowerJournalPath() + ": "),
                  std::string::npos)
            << run.errors;
        EXPECT_TRUE(hostile.StillThere(plat::PowerJournalPath(), kind));
    }
    EXPECT_TRUE(hostile.OutsideUntouched());
}

} // namespace
