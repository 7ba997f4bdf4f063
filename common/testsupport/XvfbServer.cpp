#include "common/testsupport/XvfbServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/testsupport/ChildProcess.h"

extern char** environ;

namespace testsupport {

namespace {

// Starts the program with fd `target` of the child being the write end of a
// pipe whose read end is returned in *readEnd; standard output goes there too
// when target is 1, standard error to /dev/null.
pid_t SpawnWithPipe(const std::vector<std::string>& args, int target, int* readEnd, std::string* why)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return -1;
    }
    // dup2 onto the same number would keep close-on-exec set: move it away.
    if (p[1] == target) {
        const int moved = ::fcntl(p[1], F_DUPFD_CLOEXEC, target + 1);
        ::close(p[1]);
        p[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, p[1], target);
    if (target != 1) ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    if (rc != 0) {
        ::close(p[0]);
        *why = args[0] + " cannot be started: " + std::string(std::strerror(rc));
        return -1;
    }
    *readEnd = p[0];
    return pid;
}

// The first line the child writes; empty when it ends first.
std::string ReadFirstLine(int fd)
{
    std::string text;
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        text.push_back(c);
    }
    ::close(fd);
    return text;
}

void StopChild(pid_t pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

XvfbServer::XvfbServer()
{
    constexpr int kDisplayFd = 3;
    int readEnd = -1;
    m_pid = SpawnWithPipe({"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0", "1024x768x24",
                           "-nolisten", "tcp", "-noreset"},
                          kDisplayFd, &readEnd, &m_why);
    if (m_pid <= 0) return;
    const std::string number = ReadFirstLine(readEnd);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        m_why = "Xvfb ended before it named its display";
        StopChild(m_pid);
        m_pid = -1;
        return;
    }
    m_display = ":" + number;
}

XvfbServer::~XvfbServer() { StopChild(m_pid); }

PrivateSessionBus::PrivateSessionBus(const std::string& folder, std::optional<uid_t> alsoUser)
{
    const std::string also = alsoUser ? "    <allow user=\"" + std::to_string(*alsoUser) + "\"/>\n" : std::string();
    const std::string config = folder + "/session-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << folder
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                          << also
                          << "  </policy>\n"
                             "</busconfig>\n";
    int readEnd = -1;
    m_pid = SpawnWithPipe({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"}, 1, &readEnd,
                          &m_why);
    if (m_pid <= 0) return;
    m_address = ReadFirstLine(readEnd);
    if (m_address.empty()) {
        m_why = "dbus-daemon ended before it named its address";
        StopChild(m_pid);
        m_pid = -1;
    }
}

PrivateSessionBus::~PrivateSessionBus() { StopChild(m_pid); }

namespace {

std::string MakeFolder(std::optional<uid_t> owner)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-gui-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    std::filesystem::create_directory(pattern + "/config");
    if (owner && (::chown(pattern.c_str(), *owner, static_cast<gid_t>(-1)) != 0 ||
                  ::chown((pattern + "/config").c_str(), *owner, static_cast<gid_t>(-1)) != 0))
        return {};
    std::ofstream(pattern + "/fonts.conf")
        << "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
           "<fontconfig>\n"
           "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
           "  <cachedir>/var/cache/fontconfig</cachedir>\n"
           "  <cachedir>"
        << pattern
        << "/fontcache</cachedir>\n"
           "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
           "  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>\n"
           "  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n"
           "</fontconfig>\n";
    return pattern;
}

} // namespace

GuiEnvironment::GuiEnvironment(std::optional<uid_t> sessionUser)
    : m_folder(MakeFolder(sessionUser)), m_bus(m_folder, sessionUser)
{
}

GuiEnvironment::~GuiEnvironment()
{
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
}

std::string GuiEnvironment::Problem() const
{
    if (m_folder.empty()) return "no temporary folder";
    if (!m_xvfb.Running()) return m_xvfb.Why();
    if (!m_bus.Running()) return m_bus.Why();
    return {};
}

std::vector<std::string> GuiEnvironment::Environment(const std::vector<std::string>& more) const
{
    std::vector<std::string> settings = {
        "DISPLAY=" + m_xvfb.Display(),
        "DBUS_SESSION_BUS_ADDRESS=" + m_bus.Address(),
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "GTK_THEME=Adwaita",
        "GDK_SCALE=1",
        "GDK_DPI_SCALE=1",
        "GDK_BACKEND=x11",
        "GSETTINGS_BACKEND=memory",
        "FONTCONFIG_FILE=" + m_folder + "/fonts.conf",
        "XDG_CONFIG_HOME=" + m_folder + "/config",
        "XDG_RUNTIME_DIR=" + m_folder,
        "WAYLAND_DISPLAY=",
    };
    // GTK and its libraries keep caches for the process's life and run threads
    // the sanitizers cannot see into: their frames are suppressed, ours never are.
    // A leak's stack is walked slowly so the suppressions see the library frames.
    auto extend = [&settings](const char* name, const std::string& options) {
        const char* old = std::getenv(name);
        settings.push_back(std::string(name) + "=" + (old && *old ? std::string(old) + ":" : std::string()) + options);
    };
    extend("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
    extend("LSAN_OPTIONS", "suppressions=" KESTROVA_LSAN_SUPPRESSIONS ":print_suppressions=0");
    extend("TSAN_OPTIONS", "suppressions=" KESTROVA_TSAN_SUPPRESSIONS);
    settings.insert(settings.end(), more.begin(), more.end());
    return EnvironmentWith(settings);
}

} // namespace testsupport
