#include "common/testsupport/StateRoot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/identity/ProcessTable.h"

namespace testsupport {

namespace {

// Kills every process now running with the root as its $KESTROVA_ROOT; the
// descriptors of those that were killed.
std::vector<int> KillProcessesOf(const std::string& root)
{
    std::vector<int> killed;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return killed;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        // Held by its descriptor first: what is looked at, killed and waited for
        // is that one process, whichever takes its id later.
        // (Through syscall: Debian 12's <sys/pidfd.h> declares its calls without C linkage.)
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) continue;
        if (plat::sec::NamesStateRoot(static_cast<DWORD>(pid), root) &&
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
            killed.push_back(fd);
        else
            ::close(fd);
    }
    ::closedir(proc);
    return killed;
}

bool AwaitEnd(int pidfd)
{
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(plat::testing::kHangGuard.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Ends what still runs of the test's simulated machine before its folder goes: a
// program the test's agent started (the notification-area program, which outlives
// the agent until its session logs off) would otherwise run on, orphaned, after
// the test, and one still running could write into the folder while it is
// removed, or make it anew. Each killed process is waited for, then the processes
// are looked for again, until none is left: one killed as it started another
// leaves that one running.
void EndProcessesOf(const std::string& root)
{
    int ended = 0;
    for (std::vector<int> killed = KillProcessesOf(root); !killed.empty(); killed = KillProcessesOf(root)) {
        bool allEnded = true;
        for (const int fd : killed) {
            allEnded = AwaitEnd(fd) && allEnded;
            ::close(fd);
        }
        ended += static_cast<int>(killed.size());
        if (!allEnded) {
            ADD_FAILURE() << "A process of the state root " << root << " did not end within "
                          << plat::testing::kHangGuard.count() << " ms of its kill";
            return;
        }
    }
    if (ended > 0) std::fprintf(stderr, "Ended %d process(es) still running in %s\n", ended, root.c_str());
}

} // namespace

ScopedStateRoot::ScopedStateRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // As the machine's root is: other users pass through to what the table lets them read.
    ::chmod(pattern.c_str(), 0711);
    m_path = pattern;
    if (const char* old = std::getenv("KESTROVA_ROOT")) {
        m_hadOldValue = true;
        m_oldValue = old;
    }
    ::setenv("KESTROVA_ROOT", m_path.c_str(), 1);
}

ScopedStateRoot::~ScopedStateRoot()
{
    if (m_hadOldValue)
        ::setenv("KESTROVA_ROOT", m_oldValue.c_str(), 1);
    else
        ::unsetenv("KESTROVA_ROOT");
    EndProcessesOf(m_path);
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    if (ec) ADD_FAILURE() << "The state root " << m_path << " was not removed: " << ec.message();
}

} // namespace testsupport
