// The emptier as root starts it: a program of its own (kplat-emptyfolder), with
// the folder as its descriptor 3.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/files/UniqueFd.h"
#include "platform/identity/CheckedRead.h"
#include "platform/identity/tests/EmptierScratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using plat::files::UniqueFd;

// The exit codes the program promises.
constexpr int kEmptied = 0;
constexpr int kStayedAfterProgress = 1;
constexpr int kRefused = 2;
constexpr int kStayedWithoutProgress = 3;

constexpr gid_t kOverflowGroup = 65534;

// A copy of `fd` above the descriptors a child is given, so that no action of
// posix_spawn overwrites a source before it is used.
UniqueFd High(int fd)
{
    return UniqueFd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 100));
}

// The emptier in a process of its own. Started as root starts it (0 and 1 on
// /dev/null), or held at its start: 0 and 1 are pipes to the test, which looks
// at the process once it wrote its 'r' and lets it go on with Finish().
class EmptierProcess {
public:
    struct Start {
        std::vector<std::string> args;
        int folder = -1; // its descriptor 3 (none when -1)
        bool held = false;
        int extra = -1; // inherited as its descriptor 7 too
        int nice = 0;   // of the thread that starts it
    };

    explicit EmptierProcess(const Start& start)
    {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        m_tell.Reset(in[1]);
        m_hear.Reset(out[0]);
        m_errors.Reset(err[0]);
        const UniqueFd childIn = High(in[0]), childOut = High(out[1]), childErr = High(err[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        const UniqueFd folder = High(start.folder), extra = High(start.extra);

        std::string program = KESTROVA_FOLDER_EMPTIER;
        std::vector<std::string> args = start.args;
        std::vector<char*> argv{program.data()};
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (start.held) {
            ::posix_spawn_file_actions_adddup2(&actions, childIn.Get(), 0);
            ::posix_spawn_file_actions_adddup2(&actions, childOut.Get(), 1);
        } else {
            ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        ::posix_spawn_file_actions_adddup2(&actions, childErr.Get(), 2);
        if (folder.Get() >= 0)
            ::posix_spawn_file_actions_adddup2(&actions, folder.Get(), 3);
        else
            ::posix_spawn_file_actions_addclose(&actions, 3);
        if (extra.Get() >= 0) ::posix_spawn_file_actions_adddup2(&actions, extra.Get(), 7);
        // It inherits the nice and the groups of the thread that starts it. That
        // thread holds root's group as a supplementary group too, as a service's
        // may (the raw call changes that thread's groups alone).
        std::thread([&] {
            if (::setpriority(PRIO_PROCESS, 0, start.nice) != 0) return;
            const gid_t root = 0;
            if (::geteuid() == 0 && ::syscall(SYS_setgroups, 1, &root) != 0) return;
            if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        }).join();
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~EmptierProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    EmptierProcess(const EmptierProcess&) = delete;
    EmptierProcess& operator=(const EmptierProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Whether it reached its start handshake.
    bool AwaitHeld() const
    {
        pollfd ready{m_hear.Get(), POLLIN, 0};
        char c = 0;
        return ::poll(&ready, 1, static_cast<int>(plat::testing::kHangGuard.count())) == 1 &&
               ::read(m_hear.Get(), &c, 1) == 1 && c == 'r';
    }

    // Lets it go on and awaits its end: its exit code, or -1 when it did not exit
    // by itself.
    int Finish()
    {
        m_tell.Reset();
        if (m_pid <= 0) return -1;
        const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0u)));
        pollfd ended{pidfd.Get(), POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(plat::testing::kHangGuard.count())) != 1) ::kill(m_pid, SIGKILL);
        int status = 0;
        const pid_t waited = ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What it wrote on its standard error (once it ended).
    std::string Errors() const
    {
        std::string text;
        char chunk[512];
        for (ssize_t n; (n = ::read(m_errors.Get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t m_pid = -1;
    UniqueFd m_tell, m_hear, m_errors;
};

UniqueFd OpenFolder(const fs::path& folder)
{
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Runs the emptier on `folder` as root starts it; its exit code.
int RunEmptier(uid_t uid, const fs::path& folder)
{
    const UniqueFd fd = OpenFolder(folder);
    EmptierProcess emptier({{std::to_string(uid)}, fd.Get()});
    return emptier.Finish();
}

// The numbers of a line of /proc/<pid>/status ("Uid", "Groups").
std::vector<unsigned> StatusNumbers(pid_t pid, const std::string& key)
{
    std::string content;
    if (plat::sec::detail::ReadProcessFile("/proc/" + std::to_string(pid) + "/status", &content) != 0) return {};
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::vector<unsigned> numbers;
        for (unsigned n = 0; fields >> n;) numbers.push_back(n);
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
    return {};
}

std::vector<std::string> OpenDescriptorsOf(pid_t pid)
{
    std::vector<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(entry.path().filename().string());
    std::sort(fds.begin(), fds.end());
    return fds;
}

// A uid that has no account, from 4242 up.
uid_t UidWithoutAccount()
{
    uid_t uid = 4242;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

// What the emptier should run with for `uid`: its group and its groups.
struct Expected {
    gid_t gid = kOverflowGroup;
    std::vector<unsigned> groups;
};

Expected RightsOf(uid_t uid)
{
    Expected expected;
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr) return expected;
    expected.gid = pw->pw_gid;
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return expected;
    expected.groups.assign(groups.begin(), groups.begin() + count);
    std::sort(expected.groups.begin(), expected.groups.end());
    expected.groups.erase(std::unique(expected.groups.begin(), expected.groups.end()), expected.groups.end());
    return expected;
}

class EmptyFolderProgramTest : public ::testing::Test {
protected:
    // A folder of the user's, as a session's folder is.
    fs::path UsersFolder(uid_t uid, const std::string& name) const
    {
        const fs::path folder = scratch.Path() / name;
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), uid, RightsOf(uid).gid), 0);
        EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
        return folder;
    }

    plat::sec::testing::EmptierScratch scratch;
};

// A user without an account, and one with (nobody): the emptier deletes the
// user's file and never what only root's group may delete (the test runs as
// root, in group 0). A second run finds nothing it may delete.
TEST_F(EmptyFolderProgramTest, DeletesWhatTheUserMayAndNothingOfRootsGroup)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting the emptier for another user needs root";
    for (const uid_t uid : {UidWithoutAccount(), uid_t{65534}}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        const fs::path folder = UsersFolder(uid, "folder" + std::to_string(uid));
        const fs::path groupWritable = folder / "root's";
        fs::create_directory(groupWritable);
        ASSERT_EQ(::chmod(groupWritable.c_str(), 0775), 0);
        std::ofstream(groupWritable / "file") << "root's";
        std::ofstream(folder / "user's") << "user's";
        ASSERT_EQ(::chown((folder / "user's").c_str(), uid, kOverflowGroup), 0);

        EXPECT_EQ(RunEmptier(uid, folder), kStayedAfterProgress);
        EXPECT_TRUE(fs::exists(groupWritable / "file"));
        EXPECT_FALSE(fs::exists(folder / "user's"));
        EXPECT_EQ(RunEmptier(uid, folder), kStayedWithoutProgress);
    }
}

// Held at its start, the process holds exactly the user's rights (its uid, its
// group, its groups and no other), no descriptor of its starter's but the
// folder, and no raised priority.
TEST_F(EmptyFolderProgramTest, HeldAtItsStartItHoldsOnlyTheUsersRights)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting the emptier for another user needs root";
    if (::getpwuid(65534) == nullptr) GTEST_SKIP() << "no account for uid 65534";
    struct Case {
        uid_t uid;
        int startNice, nice;
    };
    for (const Case& c : {Case{UidWithoutAccount(), -10, 0}, Case{65534, 10, 10}}) {
        SCOPED_TRACE("uid " + std::to_string(c.uid) + " started at nice " + std::to_string(c.startNice));
        const fs::path folder = UsersFolder(c.uid, "held" + std::to_string(c.uid));
        const UniqueFd fd = OpenFolder(folder);
        const UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        EmptierProcess emptier({{std::to_string(c.uid)}, fd.Get(), true, extra.Get(), c.startNice});
        ASSERT_TRUE(emptier.Started());
        ASSERT_TRUE(emptier.AwaitHeld());

        const Expected rights = RightsOf(c.uid);
        EXPECT_EQ(StatusNumbers(emptier.Pid(), "Uid"), std::vector<unsigned>(4, c.uid));
        EXPECT_EQ(StatusNumbers(emptier.Pid(), "Gid"), std::vector<unsigned>(4, rights.gid));
        EXPECT_EQ(StatusNumbers(emptier.Pid(), "Groups"), rights.groups);
        EXPECT_EQ(OpenDescriptorsOf(emptier.Pid()), (std::vector<std::string>{"0", "1", "2", "3"}));
        errno = 0;
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(emptier.Pid())), c.nice);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(emptier.Finish(), kEmptied);
    }
}

// A wrong command line or descriptor 3 is refused, with a reason, before
// anything of the folder is touched.
TEST_F(EmptyFolderProgramTest, RefusesAWrongStart)
{
    const fs::path folder = scratch.Path() / "folder";
    std::ofstream(scratch.Path() / "file") << "a file";
    fs::create_directory(folder);
    std::ofstream(folder / "kept") << "kept";
    const UniqueFd folderFd = OpenFolder(folder);
    const UniqueFd fileFd(::open((scratch.Path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
    const std::string self = std::to_string(::geteuid());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int fd3;
    };
    const std::vector<Case> cases = {
        {"no argument", {}, folderFd.Get()},
        {"two arguments", {self, self}, folderFd.Get()},
        {"a name for a uid", {"nobody"}, folderFd.Get()},
        {"a uid with more after it", {self + "x"}, folderFd.Get()},
        {"descriptor 3 a file", {self}, fileFd.Get()},
        {"no descriptor 3", {self}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptierProcess emptier({c.args, c.fd3});
        ASSERT_TRUE(emptier.Started());
        EXPECT_EQ(emptier.Finish(), kRefused);
        EXPECT_NE(emptier.Errors(), "");
        EXPECT_TRUE(fs::exists(folder / "kept"));
    }
}

} // namespace
