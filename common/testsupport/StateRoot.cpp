#include "common/testsupport/StateRoot.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/identity/ProcessTable.h"

namespace testsupport {

namespace {

// Ends what still runs of the test's simulated machine: a program the test's
// agent started (the notification-area program, which outlives the agent until
// its session logs off) would otherwise run on, orphaned, after the test.
void EndProcessesOf(const std::string& root)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    int ended = 0;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        if (plat::sec::NamesStateRoot(static_cast<DWORD>(pid), root) && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++ended;
    }
    ::closedir(proc);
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
}

} // namespace testsupport
