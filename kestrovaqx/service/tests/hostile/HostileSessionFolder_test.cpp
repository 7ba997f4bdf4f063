// A session's folder under its hostile user, end to end: the built service and
// kplat as scripts/run.sh runs them in a fresh state root, and this program's
// helpers as uid 65534 with a session at the console. The log-off only sets the
// folder aside, out of everyone's reach; the service's sweeper empties it with
// the user's rights only, so root's and another user's files stay, a tree of
// any depth goes, and an emptier the user stops holds up nobody: no log-off,
// no logon, no other session's registration.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "kestrovaqx/service/tests/hostile/ServiceUnderAttack.h"
#include "platform/files/UniqueFd.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace hostile;
using plat::files::UniqueFd;

constexpr uid_t kOtherUid = 65533;
constexpr int kDepth = 5000;

fs::path ConsoleFolder() { return plat::StatePath(plat::sec::SessionFolderName(plat::sec::kSimulatedConsoleSessionId)); }
fs::path AsideFolder() { return plat::StatePath(plat::sec::kAsideFolder); }

// A chain of kDepth folders below the console's folder, from descriptors (its
// path is far longer than a path may be); `foot` has a file in the last one,
// which is then made read-only, so that its user cannot delete the file.
bool MakeChain(bool readOnlyFoot)
{
    UniqueFd at(::open(ConsoleFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < kDepth && at.Get() >= 0; ++depth) {
        if (::mkdirat(at.Get(), "d", 0700) != 0) return false;
        at.Reset(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (at.Get() < 0) return false;
    if (readOnlyFoot) {
        const int file = ::openat(at.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0) return false;
        ::close(file);
        return ::fchmod(at.Get(), 0500) == 0;
    }
    return true;
}

// A log line's time in ms (its date and time of day, "2026-01-02 03:04:05,678").
std::int64_t LineMs(const std::string& line)
{
    std::tm parts{};
    std::istringstream in(line);
    in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    const auto comma = line.find(',');
    if (in.fail() || comma == std::string::npos) return -1;
    return static_cast<std::int64_t>(::timegm(&parts)) * 1000 + std::stoll(line.substr(comma + 1, 3));
}

// A wait as the log writes it ("15 s", "5 min", "750 ms") in ms.
std::int64_t WaitMs(const std::string& text)
{
    std::istringstream in(text);
    std::int64_t n = 0;
    std::string unit;
    in >> n >> unit;
    if (unit.starts_with("min")) return n * 60000;
    if (unit.starts_with("ms")) return n;
    return n * 1000;
}

// ---------------------------------------------------------------------------
// The helpers, as uid 65534.

// Moves the folders root made in the user's own folder into its session's.
TEST(HostileSessionFolderPeer, DISABLED_MoveIn)
{
    if (Role() != "move-in") GTEST_SKIP();
    const fs::path home = plat::StatePath("Users/" + plat::StateUserName(::getuid()));
    for (const char* name : {"mine", "mine2"}) {
        ASSERT_EQ(::rename((home / name).c_str(), (ConsoleFolder() / name).c_str()), 0) << name;
    }
    Say('d');
}

// Tries to reach what the log-off set aside: 'n' when neither the aside
// folder nor anything in it can be opened.
TEST(HostileSessionFolderPeer, DISABLED_ReachAside)
{
    if (!Role().starts_with("reach-aside:")) GTEST_SKIP();
    const std::string kept = Role().substr(Role().find(':') + 1);
    const bool reached = ::open(AsideFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0 ||
                         ::open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0 ||
                         ::open((kept + "/mine2/own").c_str(), O_RDONLY | O_CLOEXEC) >= 0;
    Say(reached ? 'y' : 'n');
}

// A chain of folders kDepth deep in the session's folder, deletable or not.
TEST(HostileSessionFolderPeer, DISABLED_DeepTree)
{
    if (Role() != "deep-tree" && Role() != "hopeless-deep") GTEST_SKIP();
    ASSERT_TRUE(MakeChain(Role() == "hopeless-deep"));
    Say('d');
}

// Files enough that their emptier runs a while.
TEST(HostileSessionFolderPeer, DISABLED_ManyFiles)
{
    if (Role() != "many-files") GTEST_SKIP();
    const fs::path many = ConsoleFolder() / "many";
    ASSERT_EQ(::mkdir(many.c_str(), 0700), 0);
    const UniqueFd at(::open(many.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int n = 0; n < 300000; ++n) {
        const int file = ::openat(at.Get(), std::to_string(n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
    }
    Say('d');
}

// ---------------------------------------------------------------------------
// The tests, as root

class HostileSessionFolderTest : public ServiceUnderAttack {
protected:
    // A log-on of the hostile user at the console, seen by the service: the
    // `count`th time the service names the session's user, whatever it saw of
    // the log-offs between (a session with nobody logged on is a discovery too).
    void LogOn(std::size_t count = 1)
    {
        if (m_service <= 0) StartService();
        ASSERT_TRUE(Kplat({"session", "logon", Account()})) << Everything();
        const std::vector<std::string> named = {"Change user for session ID=", " User=" + Account() + "."};
        ASSERT_TRUE(testsupport::AwaitFile(
            logs, [&](const std::string& text) { return Lines(text, named) >= count; }, plat::testing::kHangGuard))
            << Everything();
    }
    // The helper as the hostile user in its role, to its end.
    void RunHelper(const std::string& test, const std::string& role)
    {
        Helper helper(kHostileUid, test, role);
        ASSERT_TRUE(helper.Started());
        ASSERT_EQ('d', helper.Read()) << Everything();
        EXPECT_EQ(0, helper.End());
    }
    // The log-off, which writes the console at once: the folder is out of its place.
    void LogOff()
    {
        ASSERT_TRUE(Kplat({"session", "logoff"})) << Everything();
        EXPECT_TRUE(LoggedOff());
        EXPECT_FALSE(fs::exists(ConsoleFolder()));
    }
    // What waits in the aside folder.
    static std::vector<std::string> Aside()
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(AsideFolder(), ec))
            names.push_back(entry.path().filename().string());
        return names;
    }
    static bool LoggedOff()
    {
        std::optional<plat::sec::SimulatedConsole> console;
        return plat::sec::ReadSimulatedConsole(&console) == ERROR_SUCCESS && console && console->userName.empty();
    }
    // The emptier the sweeper started last (its log line names it), or 0.
    pid_t Emptier() const
    {
        const std::string log = Log();
        const auto at = log.rfind("(process ");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(log.substr(at + 9)));
    }
    // Its state letter in /proc ('T' stopped), or 0 when it is gone.
    static char State(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
    }
};

// The user moves into its session's folder a folder of its own that holds a
// folder of root's (that root's group may write) with root's file, and another
// that holds another user's: the sweeper removes the user's own, and root's and
// the other user's files stay, aside, where the user cannot reach them.
TEST_F(HostileSessionFolderTest, FilesTheUserCouldNotDeleteOutliveItsLogOff)
{
    ASSERT_NO_FATAL_FAILURE(LogOn());
    const fs::path home = plat::StatePath("Users/" + plat::StateUserName(kHostileUid));
    auto make = [](const fs::path& folder, uid_t owner, mode_t mode) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    };
    auto write = [](const fs::path& file, uid_t owner) {
        std::ofstream(file) << "kept";
        ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    };
    make(home / "mine", kHostileUid, 0700);
    make(home / "mine" / "rootdir", 0, 0775);
    write(home / "mine" / "rootdir" / "secret", 0);
    make(home / "mine2", kHostileUid, 0700);
    make(home / "mine2" / "other", kOtherUid, 0755);
    write(home / "mine2" / "other" / "file", kOtherUid);
    make(home / "mine2" / "own", kHostileUid, 0700);
    ASSERT_NO_FATAL_FAILURE(RunHelper("HostileSessionFolderPeer.DISABLED_MoveIn", "move-in"));
    const std::vector<std::string> before = Aside();
    ASSERT_NO_FATAL_FAILURE(LogOff());
    const std::vector<std::string> aside = Aside();
    ASSERT_EQ(aside.size(), before.size() + 1);
    const fs::path kept = AsideFolder() / aside.back();

    // Out of the user's reach from the move on.
    {
        Helper reach(kHostileUid, "HostileSessionFolderPeer.DISABLED_ReachAside", "reach-aside:" + kept.string());
        ASSERT_TRUE(reach.Started());
        EXPECT_EQ('n', reach.Read());
    }
    ASSERT_TRUE(AwaitLog("of an ended session is not empty yet")) << Everything();
    EXPECT_TRUE(fs::exists(kept / "mine" / "rootdir" / "secret"));
    EXPECT_TRUE(fs::exists(kept / "mine2" / "other" / "file"));
    EXPECT_FALSE(fs::exists(kept / "mine2" / "own"));
    EXPECT_EQ(Count(Log(), "with the rights of uid 65534"), 1u) << Log();
}

// A tree 5,000 folders deep in the session's folder goes whole; the log-off
// succeeds, the console is logged off and the service ends the session.
TEST_F(HostileSessionFolderTest, ADeepTreeGoesWhole)
{
    ASSERT_NO_FATAL_FAILURE(LogOn());
    ASSERT_NO_FATAL_FAILURE(RunHelper("HostileSessionFolderPeer.DISABLED_DeepTree", "deep-tree"));
    ASSERT_NO_FATAL_FAILURE(LogOff());
    ASSERT_TRUE(AwaitLog("Removed " + AsideFolder().string() + "/")) << Everything();
    EXPECT_EQ(Aside(), std::vector<std::string>{});
    // Said once at the start, before the log-on, and again for the log-off.
    EXPECT_TRUE(AwaitLog("Notifying other modules that no users are logged in.", 2)) << Everything();
}

// A tree 5,000 folders deep whose foot its user may not empty stays aside, and
// only the sweeper tries it again, later: the user's next, clean log-off has
// its folder removed at once, and the leftover is not tried for it.
TEST_F(HostileSessionFolderTest, ALeftoverCostsLaterLogOffsNothing)
{
    ASSERT_NO_FATAL_FAILURE(LogOn());
    ASSERT_NO_FATAL_FAILURE(RunHelper("HostileSessionFolderPeer.DISABLED_DeepTree", "hopeless-deep"));
    ASSERT_NO_FATAL_FAILURE(LogOff());
    ASSERT_EQ(Aside().size(), 1u);
    const std::string leftover = Aside().front();
    ASSERT_TRUE(AwaitLog("of an ended session is not empty yet")) << Everything();

    ASSERT_NO_FATAL_FAILURE(LogOn(2));
    ASSERT_NO_FATAL_FAILURE(LogOff());
    const std::string removed = "Removed " + AsideFolder().string() + "/";
    ASSERT_TRUE(AwaitLog(removed)) << Everything();
    const std::string log = Log();
    EXPECT_EQ(Lines(log, {removed, "1 folder of an ended session waits in"}), 1u) << log;
    EXPECT_EQ(Aside(), std::vector<std::string>{leftover});

    // The leftover is tried on its own schedule alone, never on a log-off's
    // path: each try comes no sooner than the wait the one before announced.
    const std::string path = (AsideFolder() / leftover).string();
    std::vector<std::int64_t> tries;
    std::vector<std::int64_t> waits;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Emptying " + path + " ") != std::string::npos) tries.push_back(LineMs(line));
        const std::string again = "The folder " + path + " of an ended session is not empty yet; it is tried again in ";
        if (const auto at = line.find(again); at != std::string::npos) waits.push_back(WaitMs(line.substr(at + again.size())));
    }
    ASSERT_GE(tries.size(), 1u) << log;
    ASSERT_GE(waits.size(), tries.size() - 1) << log;
    for (std::size_t i = 1; i < tries.size(); ++i) {
        // (+1: the log keeps whole milliseconds)
        EXPECT_GE(tries[i] + 1, tries[i - 1] + waits[i - 1]) << "try " << i + 1 << " came early\n" << log;
    }
}

// The user stops the emptier of its folder (the process is the user's), which
// the service starts at its next look after the log-off: meanwhile the next
// user logged on, that session's agent registers, and a log-off of it writes
// the console, all while the emptier stays stopped. The service's stop ends it.
TEST_F(HostileSessionFolderTest, AStoppedEmptierHoldsUpNobody)
{
    ASSERT_TRUE(programtest::InstallAgent(root, KESTROVA_SESSION_PATH, TEMBRIXO_PATH)) << Everything();
    ASSERT_NO_FATAL_FAILURE(LogOn());
    ASSERT_TRUE(AwaitLog(kRegisteredLine)) << Everything();
    ASSERT_NO_FATAL_FAILURE(RunHelper("HostileSessionFolderPeer.DISABLED_ManyFiles", "many-files"));
    ASSERT_NO_FATAL_FAILURE(LogOff());
    ASSERT_TRUE(Kplat({"session", "logon", "root"})) << Everything();

    ASSERT_TRUE(AwaitLog("with the rights of uid 65534 (process ")) << Everything();
    const pid_t emptier = Emptier();
    ASSERT_GT(emptier, 0) << Log();
    ASSERT_EQ(::kill(emptier, SIGSTOP), 0);
    ASSERT_EQ(Aside().size(), 1u);
    ASSERT_TRUE(fs::exists(AsideFolder() / Aside().front() / "many")) << "emptied before it could be stopped";

    const bool registered = testsupport::AwaitFile(
        logs, [](const std::string& text) { return Lines(text, {kRegisteredLine, "User=root)"}) > 0; },
        plat::testing::kHangGuard);
    ASSERT_TRUE(registered) << Everything();
    EXPECT_EQ(State(emptier), 'T') << "the emptier ended before the next session's agent registered";
    ASSERT_NO_FATAL_FAILURE(LogOff());
    EXPECT_EQ(State(emptier), 'T') << "the emptier ended before the log-off";

    StopService();
    EXPECT_EQ(State(emptier), 0) << "the service left its emptier behind";
}

} // namespace
