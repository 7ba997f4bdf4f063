#include "platform/gui/Shell.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/UniqueFd.h"

namespace plat::gui {

namespace {

class HeadlessShell : public IDesktopShell {
public:
    int MessageBox(HWND, std::u16string_view, std::u16string_view, UINT) override
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    DWORD ShellExecute(HWND, std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
                       std::u16string_view directory, int) override
    {
        if (verb == u"open" || verb.empty()) return StartProgram(file, parameters, directory);
        if (verb == u"explore") {
            const DWORD error = CheckExploreFolder(file);
            return error != ERROR_SUCCESS ? error : ERROR_NO_ASSOCIATION;
        }
        return ERROR_NO_ASSOCIATION;
    }
    void GetTaskbarPos(UINT* edge, RECT* rect) override
    {
        *edge = ABE_BOTTOM;
        *rect = RECT{};
    }
};

HeadlessShell g_headless;
std::atomic<IDesktopShell*> g_shell{nullptr};

// Reaps the programs StartProgram started: one thread, started with the first
// program, asleep in poll() on their pidfds; it is stopped and joined at exit.
class ProgramReaper {
public:
    ~ProgramReaper()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        Wake();
        if (m_thread.joinable()) m_thread.join();
    }

    void Watch(pid_t pid)
    {
        files::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
        if (pidfd.Get() < 0) return; // reaped with this process
        {
            std::lock_guard lock(m_mutex);
            if (m_wake.Get() < 0) m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            m_children.push_back({pid, std::move(pidfd)});
            if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
        }
        Wake();
    }

private:
    struct Child {
        pid_t pid;
        files::UniqueFd pidfd;
    };

    void Wake()
    {
        const std::uint64_t one = 1;
        if (m_wake.Get() >= 0) [[maybe_unused]] const ssize_t n = ::write(m_wake.Get(), &one, sizeof one);
    }

    void Run()
    {
        for (;;) {
            std::vector<pollfd> fds;
            {
                std::lock_guard lock(m_mutex);
                if (m_stop) return;
                fds.push_back({m_wake.Get(), POLLIN, 0});
                for (const Child& c : m_children) fds.push_back({c.pidfd.Get(), POLLIN, 0});
            }
            // Only this thread removes children, so the polled descriptors stay open.
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(m_wake.Get(), &count, sizeof count);
            }
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                for (auto it = m_children.begin(); it != m_children.end(); ++it) {
                    if (it->pidfd.Get() != fds[i].fd) continue;
                    int status = 0;
                    if (::waitpid(it->pid, &status, WNOHANG) != 0) m_children.erase(it);
                    break;
                }
            }
        }
    }

    std::mutex m_mutex;
    std::vector<Child> m_children;
    bool m_stop = false;
    files::UniqueFd m_wake;
    std::thread m_thread;
};

ProgramReaper& Reaper()
{
    static ProgramReaper reaper;
    return reaper;
}

std::u16string_view OrEmpty(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

} // namespace

IDesktopShell* SetDesktopShell(IDesktopShell* shell) { return g_shell.exchange(shell); }

IDesktopShell& DesktopShell()
{
    IDesktopShell* shell = g_shell.load();
    return shell ? *shell : g_headless;
}

int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type)
{
    return DesktopShell().MessageBox(owner, OrEmpty(text), caption ? std::u16string_view(caption) : u"Error", type);
}

std::intptr_t ShellExecuteW(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show)
{
    if (file == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    const DWORD error =
        DesktopShell().ShellExecute(owner, OrEmpty(verb), file, OrEmpty(parameters), OrEmpty(directory), show);
    SetLastError(error);
    // Windows answers errors at or below 32 as themselves; larger codes fold into
    // its "no association" answer.
    if (error == ERROR_SUCCESS) return 42;
    return error <= 32 ? static_cast<std::intptr_t>(error) : 31;
}

std::uintptr_t SHAppBarMessage(DWORD message, APPBARDATA* data)
{
    if (message != ABM_GETTASKBARPOS || data == nullptr) return 0;
    DesktopShell().GetTaskbarPos(&data->uEdge, &data->rc);
    return 1;
}

DWORD CheckExploreFolder(std::u16string_view path)
{
    struct stat st{};
    const std::string narrow = Utf16ToUtf8(path);
    if (narrow.empty() || ::lstat(narrow.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

std::string FileUri(std::u16string_view path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : Utf16ToUtf8(path)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 0xF]);
        }
    }
    return uri;
}

std::vector<std::string> SplitCommandLine(std::u16string_view parameters)
{
    const std::string text = Utf16ToUtf8(parameters);
    std::vector<std::string> out;
    std::string current;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            current.push_back('"');
            inWord = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) out.push_back(current);
            current.clear();
            inWord = false;
        } else {
            current.push_back(c);
            inWord = true;
        }
    }
    if (inWord) out.push_back(current);
    return out;
}

DWORD StartProgram(std::u16string_view file, std::u16string_view parameters, std::u16string_view directory)
{
    const std::string program = Utf16ToUtf8(file);
    if (program.empty()) return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> args = SplitCommandLine(parameters);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::string folder = Utf16ToUtf8(directory);
    if (!folder.empty()) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ::posix_spawn_file_actions_destroy(&actions);
            return ERROR_PATH_NOT_FOUND;
        }
        ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Win32FromErrno(rc);
    Reaper().Watch(pid);
    return ERROR_SUCCESS;
}

int RecordingShell::MessageBox(HWND, std::u16string_view text, std::u16string_view caption, UINT type)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({"MessageBox", std::u16string(text), std::u16string(caption), {}, type, m_answer});
    return m_answer;
}

DWORD RecordingShell::ShellExecute(HWND, std::u16string_view verb, std::u16string_view file,
                                   std::u16string_view parameters, std::u16string_view, int)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({"ShellExecute", std::u16string(verb), std::u16string(file), std::u16string(parameters), 0,
                       static_cast<int>(m_executeResult)});
    return m_executeResult;
}

void RecordingShell::GetTaskbarPos(UINT* edge, RECT* rect)
{
    std::lock_guard lock(m_mutex);
    *edge = m_edge;
    *rect = m_taskbar;
}

void RecordingShell::SetMessageBoxAnswer(int answer)
{
    std::lock_guard lock(m_mutex);
    m_answer = answer;
}

void RecordingShell::SetShellExecuteResult(DWORD error)
{
    std::lock_guard lock(m_mutex);
    m_executeResult = error;
}

void RecordingShell::SetTaskbar(UINT edge, RECT rect)
{
    std::lock_guard lock(m_mutex);
    m_edge = edge;
    m_taskbar = rect;
}

std::vector<RecordingShell::Call> RecordingShell::Calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

const char* AnswerName(int answer)
{
    switch (answer) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDYES: return "Yes";
    case IDNO: return "No";
    default: return "none";
    }
}

} // namespace plat::gui
