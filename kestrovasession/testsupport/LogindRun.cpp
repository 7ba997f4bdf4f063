// kestrova_logind_run: runs a program (the service) on a machine whose
// systemd-logind records are the ones a test wrote, as a real machine's sessions
// look to it: in a mount namespace of its own, the test's folder stands at
// /run/systemd. Nothing outside the namespace sees the change; what the program
// starts (the agents) shares it.
//   kestrova_logind_run <folder> <program> [<argument>...]
// Root only (a mount namespace); single-threaded, so nothing is lost by exec.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int Fail(const char* what)
{
    std::fprintf(stderr, "kestrova_logind_run: %s: %s\n", what, std::strerror(errno));
    return 127;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kestrova_logind_run <folder> <program> [<argument>...]\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare");
    // Our mounts stay ours, and the machine's do not reach in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("private mounts");
    struct stat st {};
    if (::stat("/run/systemd", &st) != 0) {
        // A machine without logind (a container): a /run of our own to hold it.
        if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return Fail("tmpfs on /run");
        if (::mkdir("/run/systemd", 0755) != 0) return Fail("/run/systemd");
    }
    if (::mount(argv[1], "/run/systemd", nullptr, MS_BIND, nullptr) != 0) return Fail("bind on /run/systemd");
    ::execv(argv[2], argv + 2);
    return Fail("exec");
}
