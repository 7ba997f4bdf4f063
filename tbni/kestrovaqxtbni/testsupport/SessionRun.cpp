// tbni_session_run: starts a program in a simulated session as a user, as the
// session launcher starts a session's agent.
//   tbni_session_run <session> <uid> <program> [<argument>...]
// Run by the machine's owner: it records itself as running in the session (the
// record survives exec: same pid, same start time), points the desktop at the
// session, and execs the program, through setpriv as the uid when that is
// another user. Single-threaded, so nothing is lost by exec.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/identity/LaunchRecord.h"
#include "platform/window/WindowList.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: tbni_session_run <session> <uid> <program> [<argument>...]\n");
        return 2;
    }
    const auto session = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const std::string uid = argv[2];
    if (plat::sec::WriteLaunchRecord(static_cast<DWORD>(::getpid()), session) != 0) {
        std::fprintf(stderr, "tbni_session_run: the launch record could not be written\n");
        return 1;
    }
    ::setenv(plat::window::kSessionVariable, argv[1], 1);
    std::vector<std::string> args;
    if (uid != std::to_string(::geteuid())) {
        args = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"};
    }
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> exec;
    for (auto& a : args) exec.push_back(a.data());
    exec.push_back(nullptr);
    ::execv(exec[0], exec.data());
    std::perror("tbni_session_run: exec");
    return 127;
}
