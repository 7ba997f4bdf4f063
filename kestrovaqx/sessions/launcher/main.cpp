// KestrovaLaunch: becomes a session's agent (KestrovaSession) as the session's
// user. The service starts it with posix_spawn; single-threaded, it checks the
// agent's program, records its own session, drops root for good and execs.
// A failure comes back on the result pipe as a Win32 code (LaunchRequest.h).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/launcher/LaunchRequest.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/Guid.h"
#include "platform/files/TrustedFile.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"

using namespace kqx::launch;

namespace {

// The agent's program as its class registers it (HKCR\CLSID\{…}\LocalServer32).
DWORD AgentProgram(std::string* path)
{
    const std::u16string key = u"CLSID\\" + plat::GuidToString(CLSID_KestrovaQXSession) + u"\\LocalServer32";
    HKEY hkey = nullptr;
    if (LONG rc = plat::RegOpenKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &hkey)) return static_cast<DWORD>(rc);
    DWORD type = 0;
    std::vector<BYTE> bytes;
    const LONG rc = plat::RegQueryValueBytes(hkey, u"", &type, &bytes);
    plat::RegCloseKey(hkey);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (type != REG_SZ || bytes.size() % 2 != 0) return ERROR_INVALID_DATA;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    if (text.empty()) return ERROR_FILE_NOT_FOUND;
    *path = plat::Utf16ToUtf8(text);
    return ERROR_SUCCESS;
}

// Every descriptor but the standard ones (to /dev/null) and the result pipe.
DWORD CloseOtherDescriptors()
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return plat::Win32FromErrno(errno);
    for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(null, fd) < 0) return plat::Win32FromErrno(errno);
    }
    if (null > kResultFd) ::close(null);
    if (::syscall(SYS_close_range, kResultFd + 1, ~0U, 0) != 0) {
        for (int fd = kResultFd + 1; fd < 65536; ++fd) ::close(fd);
    }
    return ERROR_SUCCESS;
}

DWORD Launch(const LaunchRequest& request)
{
    const uid_t self = ::geteuid();
    // Never an agent as the service's user for somebody else.
    if (self != 0 && request.uid != self) return ERROR_ACCESS_DENIED;

    std::string program;
    if (DWORD rc = AgentProgram(&program)) return rc;
    // It runs in the user's session from a path the service vouches for: nobody
    // else may have been able to change it or put another in its place.
    const plat::files::TrustedFile check = plat::files::TrustedFile::Open(program);
    if (!check.Trusted()) return check.Error();

    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(request.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return ERROR_NO_SUCH_USER;
    const std::string name = pw.pw_name, home = pw.pw_dir, shell = pw.pw_shell;
    const gid_t gid = pw.pw_gid;

    std::vector<std::string> env{"HOME=" + home, "USER=" + name, "LOGNAME=" + name,
                                 "SHELL=" + (shell.empty() ? std::string("/bin/sh") : shell),
                                 std::string("PATH=") + kFixedPath};
    if (const char* root = std::getenv("KESTROVA_ROOT")) env.push_back(std::string("KESTROVA_ROOT=") + root);
    if (const char* minute = std::getenv(plat::kTestMinuteVariable))
        env.push_back(std::string(plat::kTestMinuteVariable) + "=" + minute);
    // The record names this process alone; what the agent starts, and every copy
    // of the platform code in it (the hook library has its own), learn the
    // session from this.
    env.push_back(std::string(plat::sec::kLaunchedSessionVariable) + "=" + std::to_string(request.sessionId));
    if (!request.display.empty()) env.push_back("DISPLAY=" + request.display);
    if (!request.waylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + request.waylandDisplay);
    if (!request.runtimeDir.empty()) env.push_back("XDG_RUNTIME_DIR=" + request.runtimeDir);
    if (!request.bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + request.bus);

    // While still the machine's owner: this process is the agent from here on.
    if (DWORD rc = plat::sec::WriteLaunchRecord(static_cast<DWORD>(::getpid()), request.sessionId)) return rc;
    // The user's own folder (logs, registry hive, documents), which kplat makes
    // for the simulated console's user and nobody else would for a session of
    // the machine's own. The agent runs without it too, only less well.
    if (self == 0) plat::EnsureStateFolderOwnedBy("Users/" + plat::StateUserName(request.uid), request.uid);
    if (DWORD rc = CloseOtherDescriptors()) return rc;

    // The user's program never keeps the service's raised priority. A lowered
    // one stays: only root may take it back, and a service started at a low
    // priority wants its agents there too.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return plat::Win32FromErrno(errno);
    if (nice < 0 && ::setpriority(PRIO_PROCESS, 0, 0) != 0) return plat::Win32FromErrno(errno);
    if (self == 0) {
        if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(request.uid) != 0)
            return plat::Win32FromErrno(errno);
        // Root must not be able to come back.
        if (request.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) return ERROR_ACCESS_DENIED;
    }
    // The service starts this process in a session of its own already.
    if (::getsid(0) != ::getpid() && ::setsid() < 0) return plat::Win32FromErrno(errno);
    if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) return plat::Win32FromErrno(errno);

    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    return plat::Win32FromErrno(errno);
}

} // namespace

int main(int argc, char** argv)
{
    // No result pipe: not started by the service.
    if (::fcntl(kResultFd, F_SETFD, FD_CLOEXEC) != 0) return 2;
    // It only reads the registry, and the service starts one per session side by
    // side: opened for writing, each would wait for the others' write locks and
    // forced flushes.
    plat::RegOpenMachineHiveForReading();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto request = FromArguments(args);
    const DWORD rc = request ? Launch(*request) : ERROR_BAD_ARGUMENTS;
    const unsigned char code[4] = {static_cast<unsigned char>(rc), static_cast<unsigned char>(rc >> 8),
                                   static_cast<unsigned char>(rc >> 16), static_cast<unsigned char>(rc >> 24)};
    [[maybe_unused]] const ssize_t written = ::write(kResultFd, code, sizeof code);
    return 1;
}
