// The tests' stand-in for KestrovaSession, started by the real launcher (through
// a script that names what to do, as the launcher passes no arguments).
//   report <file>: writes who and where it runs, then ends.
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/identity/ProcessTable.h"

extern char** environ;

namespace {

int Report(const std::string& path)
{
    // What it inherited, before it opens anything itself.
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* d = ::readdir(dir)) {
            if (d->d_name[0] == '.') continue;
            const int fd = std::stoi(d->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    std::ofstream out(path + ".part");
    out << "uid " << ::getuid() << " " << ::geteuid() << "\n";
    out << "gid " << ::getgid() << " " << ::getegid() << "\n";
    std::vector<gid_t> groups(::getgroups(0, nullptr));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    std::sort(groups.begin(), groups.end());
    out << "groups";
    for (gid_t g : groups) out << " " << g;
    out << "\n";
    out << "leader " << (::getsid(0) == ::getpid() ? 1 : 0) << "\n";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::sort(env.begin(), env.end());
    for (const auto& e : env) out << "env " << e << "\n";
    std::sort(fds.begin(), fds.end());
    out << "fds";
    for (int fd : fds) out << " " << fd;
    out << "\n";
    const auto self = plat::sec::ProcProcessTable().Find(static_cast<DWORD>(::getpid()));
    out << "session " << (self ? static_cast<long long>(self->sessionId) : -1LL) << "\n";
    out.close();
    // Whole or not at all, for the test that waits for it.
    return std::rename((path + ".part").c_str(), path.c_str()) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "report") return Report(args[1]);
    return 2;
}
