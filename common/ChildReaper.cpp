#include "common/ChildReaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "common/ErrorReporting.h"
#include "platform/base/WinError.h"

CChildReaper::CChildReaper() : m_stop(plat::sync::CreateEvent(true, false)) {}

CChildReaper::~CChildReaper()
{
    if (m_stop) plat::sync::SetEvent(m_stop.get());
    std::list<Watcher> watchers;
    {
        std::lock_guard lock(m_mutex);
        watchers.swap(m_watchers);
    }
    for (Watcher& w : watchers) {
        if (w.thread.joinable()) w.thread.join();
    }
}

void CChildReaper::Watch(pid_t child) noexcept
{
    // Watchers whose child has gone have finished or are about to.
    std::list<Watcher> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_watchers.begin(); it != m_watchers.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), m_watchers, it);
            it = next;
        }
    }
    for (Watcher& w : finished) {
        if (w.thread.joinable()) w.thread.join();
    }

    plat::sync::HANDLE process = plat::sync::OpenProcess(static_cast<DWORD>(child));
    if (process == nullptr || !m_stop) {
        LogOSError(QX_HERE, plat::GetLastError(), u"Cannot watch process {0:%d} to reap it.", static_cast<int>(child));
        if (process != nullptr) plat::sync::CloseHandle(process);
        return;
    }
    std::lock_guard lock(m_mutex);
    Watcher& watcher = m_watchers.emplace_back();
    try {
        watcher.thread = std::thread([this, child, process, &watcher] { Run(child, process, &watcher); });
    } catch (const std::system_error& e) {
        m_watchers.pop_back();
        plat::sync::CloseHandle(process);
        LogOSError(QX_HERE, plat::Win32FromErrno(e.code().value()), u"Cannot watch process {0:%d} to reap it.",
                   static_cast<int>(child));
    }
}

void CChildReaper::Run(pid_t child, plat::sync::HANDLE process, Watcher* self) noexcept
{
    const plat::sync::HANDLE handles[] = {process, m_stop.get()};
    const DWORD woken = plat::sync::WaitForMultipleObjects(2, handles, plat::sync::INFINITE);
    plat::sync::CloseHandle(process);
    if (woken == plat::sync::WAIT_OBJECT_0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped.Increment();
    } else if (woken == plat::sync::WAIT_FAILED) {
        LogOSError(QX_HERE, plat::GetLastError(), u"Cannot wait for process {0:%d} to reap it.", static_cast<int>(child));
    }
    std::lock_guard lock(m_mutex);
    self->done = true;
}
