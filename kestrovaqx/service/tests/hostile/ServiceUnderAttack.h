#pragma once
// What the hostile-user tests share: the built service as scripts/run.sh runs it
// in a fresh state root, root's view of it (kqxctl, kplat, its log, its memory),
// and the helper processes that play the other users. A helper is one of this
// program's disabled tests, run in a process of its own as another uid; the
// environment variable kRole names its role, and descriptor 3 is its end of a
// socket pair with the test, which closes it to end the helper.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/com/remote/testsupport/UnixSockets.h"
#include "platform/stateroot/StateRoot.h"

namespace hostile {

using namespace std::chrono_literals;

// The user every local account can be.
inline constexpr uid_t kHostileUid = 65534;
inline constexpr const char* kRole = "KESTROVA_HOSTILE_ROLE";
inline constexpr char kStartedLine[] = "Completed startup initialization.";
inline constexpr char kRegisteredLine[] = "Received a callback interface from KestrovaSession.exe";

// ---------------------------------------------------------------------------
// In a helper

// The role this process was started in ("" in the test program itself).
inline std::string Role()
{
    const char* role = std::getenv(kRole);
    return role != nullptr ? role : "";
}

// The next byte on the descriptor; 0 once the other end is gone.
inline char ReadByte(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

// One byte to the test.
inline void Say(char c) { [[maybe_unused]] const ssize_t told = ::send(3, &c, 1, MSG_NOSIGNAL); }

// Returns once the test has closed the link.
inline void AwaitEnd()
{
    while (ReadByte(3) != 0) {
    }
}

// Its soft limit of descriptors raised to the hard one (a helper that holds
// many connections).
inline void RaiseDescriptors()
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// A connected socket to the service's class socket, or -1.
inline int ConnectToService()
{
    return plat::remote::testing::ConnectUnixSocket(plat::StatePath("com/{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}"));
}

// ---------------------------------------------------------------------------
// In the test, as root

inline std::size_t Count(const std::string& text, const std::string& fragment)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// The lines of the text holding every fragment.
inline std::size_t Lines(const std::string& text, const std::vector<std::string>& fragments)
{
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const std::string& f : fragments) all = all && line.find(f) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// The process's resident memory in KiB, from /proc.
inline long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A helper in a process of its own, as the uid, in its role.
class Helper : public plat::testing::LinkedTestProcess {
public:
    Helper(uid_t uid, const std::string& test, const std::string& role, bool linked = true)
        : LinkedTestProcess(uid, test, std::string(kRole) + "=" + role, linked)
    {
    }
};

class ServiceUnderAttack : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    }
    void TearDown() override { StopService(); }

    // The service as run.sh starts it, after the words given (a program that
    // runs it), with the settings given; awaits its `run`-th start in this root.
    void StartService(const std::vector<std::string>& before = {}, const std::vector<std::string>& settings = {},
                      std::size_t run = 1)
    {
        // Under AddressSanitizer the service's freed blocks wait in a quarantine
        // of up to 256 MiB, which its resident size would count: a small one.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> environment{"KESTROVA_SCM_INPROCESS=1",
                                             std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                                 ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"};
        environment.insert(environment.end(), settings.begin(), settings.end());
        std::vector<std::string> words(before);
        words.push_back(KESTROVAQX_PATH);
        m_service = programtest::Spawn(words, environment, root.Output(), true);
        ASSERT_GT(m_service, 0);
        ASSERT_TRUE(AwaitLog(kStartedLine, run)) << Everything();
    }
    // Stops it as Ctrl-C does, and waits for its end.
    void StopService()
    {
        if (m_service <= 0) return;
        ::kill(m_service, SIGINT);
        programtest::AwaitEnd(m_service, plat::testing::kHangGuard);
        m_service = -1;
    }
    // Root's kqxctl status: whether it answered, and how long it took.
    bool RootStatus(std::chrono::milliseconds* took)
    {
        const programtest::RunEnd end = programtest::Run({KQXCTL_PATH, "status"}, root.Root().Join("kqxctl.txt"), 60s);
        *took = end.took;
        return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
    }
    bool Kplat(const std::vector<std::string>& words)
    {
        std::vector<std::string> command{KPLAT_PATH};
        command.insert(command.end(), words.begin(), words.end());
        const programtest::RunEnd end = programtest::Run(command, root.Output(), 60s);
        return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
    }
    // The hostile uid's account name.
    static std::string Account()
    {
        const passwd* pw = ::getpwuid(kHostileUid);
        return pw != nullptr ? pw->pw_name : "";
    }
    bool AwaitLog(const std::string& fragment, std::size_t count = 1,
                  std::chrono::milliseconds bound = plat::testing::kHangGuard) const
    {
        return testsupport::AwaitFile(
            logs, [&](const std::string& text) { return Count(text, fragment) >= count; }, bound);
    }
    std::string Log() const { return testsupport::ReadFileText(logs); }
    std::string Everything() const { return Log() + testsupport::ReadFileText(root.Output()); }

    programtest::SetUpRoot root;
    std::string logs = root.Root().Join("Logs/KestrovaQX.log");
    pid_t m_service = -1;
};

} // namespace hostile
