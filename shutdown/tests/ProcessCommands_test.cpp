// "View" and "Kill": the process scan without a configuration file, against real
// helper processes.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/Token.h"
#include "shutdown/Commands.h"
#include "shutdown/ServiceProtocol.h"
#include "shutdown/tests/ProtocolTestSupport.h"

using namespace qxexittest;

namespace {

bool EndsKilled(Processes& processes, pid_t pid)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(plat::testing::kHangGuard.count())) == 1;
    ::close(fd);
    return ended && processes.WasKilled(pid);
}

std::string ListLine(DWORD pid, const std::string& name)
{
    char text[64];
    std::snprintf(text, sizeof text, "\n%10u  ", static_cast<unsigned>(pid));
    return text + name;
}

class ProcessCommandsTest : public ::testing::Test {
protected:
    ~ProcessCommandsTest() override { plat::sec::SetProcessTable(nullptr); }

    int Main(const std::vector<std::string>& arguments, std::string* output = nullptr)
    {
        std::ostringstream out, errors;
        const int code = QXExitMain(arguments, plat::Clock(), out, errors);
        if (output) *output = out.str();
        EXPECT_EQ(errors.str(), "");
        return code;
    }
    std::string Dir(const std::string& relative) const { return m_root.Path() + "/" + relative; }
    // Names no other test program running at the same time uses; no extension,
    // as Linux programs have none.
    static std::string Name(const std::string& base) { return base + std::to_string(::getpid()); }

    plat::testing::TempStateRoot m_root;
};

TEST_F(ProcessCommandsTest, KillEndsEveryProcessOfTheNameAndTheProcessOfTheId)
{
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    Processes processes(Dir("procs"));
    const pid_t first = processes.Start(Name("notepad"));
    const pid_t second = processes.Start(Name("notepad"));
    const pid_t upper = processes.Start(Name("NOTEPAD"));
    const pid_t byId = processes.Start(Name("Worker"));
    const pid_t bystander = processes.Start(Name("Bystander"));

    // "Kill" alone, and a name no process has: nothing ends, exit code 0.
    EXPECT_EQ(Main({"Kill"}), 0);
    EXPECT_EQ(Main({"Kill", Name("absent")}), 0);
    for (pid_t pid : {first, second, upper, byId, bystander}) EXPECT_TRUE(Processes::IsRunning(pid));

    EXPECT_EQ(Main({"Kill", Name("notepad"), std::to_string(byId)}), 0);
    for (pid_t pid : {first, second, upper, byId}) EXPECT_TRUE(EndsKilled(processes, pid)) << pid;
    EXPECT_TRUE(Processes::IsRunning(bystander));
}

// A table that lists a process under another program, as when its id went to a
// new process between the listing and the kill.
class ReusedIdTable final : public plat::sec::IProcessTable {
public:
    ReusedIdTable(DWORD pid, std::u16string listedPath) : m_pid(pid), m_listedPath(std::move(listedPath)) {}
    std::vector<DWORD> ProcessIds() const override { return {m_pid}; }
    std::optional<plat::sec::ProcessRecord> Find(DWORD pid) const override
    {
        auto record = m_machine.Find(pid);
        if (record && m_finds++ == 0) record->imagePath = m_listedPath;
        return record;
    }
    DWORD ActiveConsoleSessionId() const override { return plat::sec::kNoConsoleSession; }

private:
    DWORD m_pid;
    std::u16string m_listedPath;
    plat::sec::ProcProcessTable m_machine;
    mutable int m_finds = 0;
};

TEST_F(ProcessCommandsTest, KillLeavesAProcessWhoseIdWentToAnotherProgram)
{
    Processes processes(Dir("procs"));
    const pid_t newcomer = processes.Start(Name("Newcomer"));
    plat::sec::SetProcessTable(std::make_shared<ReusedIdTable>(
        static_cast<DWORD>(newcomer), plat::Utf8ToUtf16(Dir("procs/" + Name("notepad")))));
    EXPECT_EQ(Main({"Kill", Name("notepad")}), 0);
    EXPECT_TRUE(Processes::IsRunning(newcomer));
}

TEST_F(ProcessCommandsTest, ViewListsEveryProcessWithItsIdAndUpperCasedName)
{
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    Processes processes(Dir("procs"));
    const pid_t helper = processes.Start(Name("Helper"));
    std::string output;
    EXPECT_EQ(Main({"View", "Shutdown"}, &output), 0);
    const std::string head =
        "QXExit - View Running Processes\nPID         Process\n--------- --------------------\n         1  ";
    EXPECT_EQ(output.substr(0, head.size()), head);
    EXPECT_NE(output.find(ListLine(static_cast<DWORD>(helper), "HELPER" + std::to_string(::getpid()) + "\n")),
              std::string::npos)
        << output;
    EXPECT_TRUE(Journal().empty());
}

TEST_F(ProcessCommandsTest, ViewNtNamesProcessesWithoutAReadableProgramAsPsapiDoes)
{
    auto table = std::make_shared<plat::sec::FakeProcessTable>();
    table->AddProcess(4, u"System", plat::sec::TokenInfo{});
    table->AddProcess(77, u"kworker/0:1", plat::sec::TokenInfo{});
    table->AddProcess(90, u"editor", plat::sec::TokenInfo{});
    table->SetImagePath(90, u"/usr/bin/Editor");
    plat::sec::SetProcessTable(table);

    std::string toolHelp, psapi;
    EXPECT_EQ(Main({"View"}, &toolHelp), 0);
    EXPECT_EQ(Main({"ViewNT"}, &psapi), 0);
    for (const auto& [text, unknown] : {std::pair{toolHelp, std::string("KWORKER/0:1")}, std::pair{psapi, std::string("[UNKNOWN]")}}) {
        EXPECT_NE(text.find(ListLine(4, "SYSTEM\n")), std::string::npos) << text;
        EXPECT_NE(text.find(ListLine(77, unknown + "\n")), std::string::npos) << text;
        EXPECT_NE(text.find(ListLine(90, "EDITOR")), std::string::npos) << text;
    }
}

} // namespace
