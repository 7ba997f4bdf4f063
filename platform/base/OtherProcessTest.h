#pragma once
// For tests that need a second process: this test program started again with
// posix_spawn for one (disabled) helper test, never a fork of the threaded test
// program. The child inherits the environment (so the state root) plus one
// setting; its standard output is dropped.
//
// RunAsUid runs such a helper test as another user, for what a session's
// programs may and may not do to machine state:
//
//   TEST(Thing, OtherUsersReadButNeverWrite)
//   {
//       plat::testing::TempStateRoot root;           // made 0711, so others pass
//       ...set up as root...
//       if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
//       EXPECT_EQ(plat::testing::RunAsUid(65534, "Thing.DISABLED_AsNobody"), 0);
//       ...check as root what the child left...
//   }
//   TEST(Thing, DISABLED_AsNobody) { ...runs as uid 65534 in the same state root... }
//
// The child starts through setpriv (util-linux) with that uid as user and group and
// no supplementary groups, in "/", with this environment (so the state root) plus
// one optional setting; its output goes to the test's log. When the uid cannot
// reach this program (a build folder below an owner-only home), a copy placed in
// the state root runs instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace plat::testing {

// Starts "--gtest_filter=<test>" with the settings ("NAME=value") in its
// environment, in place of any of the same name; `signal`, when not -1, becomes
// the child's descriptor 3. The pid, or -1.
inline pid_t StartTestInOtherProcess(const std::string& test, std::vector<std::string> settings, int signal = -1)
{
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    // getenv gives the first entry of a name: an inherited one would hide the setting.
    const auto setHere = [&settings](std::string_view entry) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) return false;
        const std::string_view name = entry.substr(0, equals + 1);
        for (const std::string& setting : settings)
            if (setting.compare(0, name.size(), name) == 0) return true;
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (!setHere(*e)) envp.push_back(*e);
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (signal >= 0) ::posix_spawn_file_actions_adddup2(&actions, signal, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The same with one setting.
inline pid_t StartTestInOtherProcess(const std::string& test, std::string setting, int signal = -1)
{
    return StartTestInOtherProcess(test, std::vector<std::string>{std::move(setting)}, signal);
}

// The child's exit code, or `otherwise` for one that did not exit by itself (or
// never started).
inline int WaitForTestProcess(pid_t pid, int otherwise = -1)
{
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return otherwise;
    return WIFEXITED(status) ? WEXITSTATUS(status) : otherwise;
}

// Why RunAsUid cannot run here ("" when it can): only root may change its uid.
inline std::string CannotRunAsUid()
{
    if (::geteuid() != 0) return "running as another user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv (util-linux) is missing";
    return {};
}

namespace detail {

// Whether every folder on the way to `path` lets others pass and the file lets
// them read and run it (what a uid with no other claim on it needs).
inline bool OthersReach(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
    for (auto folder = std::filesystem::path(path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (folder == folder.root_path()) break;
    }
    return true;
}

// The test program as the uid can run it: this one, or its copy in the state root.
inline std::string ProgramFor()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    const std::string program(self, static_cast<std::size_t>(n));
    if (OthersReach(program)) return program;
    const char* root = std::getenv("KESTROVA_ROOT");
    if (root == nullptr || *root == '\0') return {};
    const std::string copy = std::string(root) + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    if (!std::filesystem::exists(copy, ec)) {
        std::filesystem::copy_file(program, copy, ec);
        if (ec || ::chmod(copy.c_str(), 0755) != 0) return {};
    }
    return copy;
}

} // namespace detail

// Starts the helper test `test` as `uid` (see the top); `signal`, when not -1,
// becomes the child's descriptor 3 (to tell the test it is ready). The pid, or -1.
// Call only where CannotRunAsUid() is empty.
inline pid_t StartAsUid(uid_t uid, const std::string& test, std::string setting = {}, int signal = -1)
{
    const std::string program = detail::ProgramFor();
    if (program.empty()) return -1;
    const std::string id = std::to_string(uid);
    std::string reuid = "--reuid=" + id, regid = "--regid=" + id, filter = "--gtest_filter=" + test;
    char* argv[] = {const_cast<char*>("setpriv"), reuid.data(), regid.data(), const_cast<char*>("--clear-groups"),
                    const_cast<char*>(program.c_str()), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    if (!setting.empty()) envp.push_back(setting.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, "/");
    if (signal >= 0) ::posix_spawn_file_actions_adddup2(&actions, signal, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/usr/bin/setpriv", &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// StartAsUid, then the child's exit code (0 when every check passed), or -1 when
// it could not start.
inline int RunAsUid(uid_t uid, const std::string& test, std::string setting = {})
{
    return WaitForTestProcess(StartAsUid(uid, test, std::move(setting)));
}

// A helper test in a process of its own, as a uid (root when the uid is 0),
// with one setting; its descriptor 3 is its end of a socket pair with the test
// (unless made without a link: then it runs to its end by itself). Killed when
// the object goes, unless ended first.
class LinkedTestProcess {
public:
    LinkedTestProcess(uid_t uid, const std::string& test, const std::string& setting, bool linked = true)
    {
        int pair[2] = {-1, -1};
        if (linked && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        m_pid = uid == 0 ? StartTestInOtherProcess(test, setting, pair[1]) : StartAsUid(uid, test, setting, pair[1]);
        if (pair[1] >= 0) ::close(pair[1]);
        m_link = pair[0];
    }
    ~LinkedTestProcess()
    {
        if (m_link >= 0) ::close(m_link);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            WaitForTestProcess(m_pid);
        }
    }
    LinkedTestProcess(const LinkedTestProcess&) = delete;
    LinkedTestProcess& operator=(const LinkedTestProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // The test's end of the link (readable once the helper wrote or went).
    int Link() const { return m_link; }
    // Its next byte (0 once it is gone).
    char Read() const
    {
        char c = 0;
        return m_link >= 0 && ::read(m_link, &c, 1) == 1 ? c : 0;
    }
    void Tell(char c) const { [[maybe_unused]] const ssize_t told = ::send(m_link, &c, 1, MSG_NOSIGNAL); }
    // A line it writes (without its end).
    std::string ReadLine() const
    {
        std::string line;
        for (char c = Read(); c != 0 && c != '\n'; c = Read()) line.push_back(c);
        return line;
    }
    // Closes the link and waits for its end; its exit code.
    int End()
    {
        if (m_link >= 0) ::close(m_link);
        m_link = -1;
        if (m_pid <= 0) return 0;
        const int code = WaitForTestProcess(m_pid);
        m_pid = -1;
        return code;
    }

private:
    pid_t m_pid = -1;
    int m_link = -1;
};

} // namespace plat::testing
