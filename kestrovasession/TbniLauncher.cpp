#include "kestrovasession/TbniLauncher.h"

#include <spawn.h>

#include <algorithm>

#include "common/ChildReaper.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowList.h"

extern char** environ;

namespace {

bool IsTrayWindow(const plat::window::WindowRecord& w)
{
    return w.parent == 0 && w.className == kTrayWindowClass && w.title == kTrayWindowTitle;
}

std::vector<plat::window::WindowRecord> TrayWindows()
{
    std::vector<plat::window::WindowRecord> windows;
    plat::window::ReadWindowList(&windows);
    std::erase_if(windows, [](const auto& w) { return !IsTrayWindow(w); });
    return windows;
}

// A change notification on the desktop's window table; empty when it cannot
// be had (the waits then go by their bounds alone).
plat::sync::UniqueHandle WatchWindowTable()
{
    return plat::sync::UniqueHandle(plat::sync::FindFirstFileChangeNotification(
        plat::Utf8ToUtf16(plat::StatePath(plat::window::WindowTableFolder())), u"windows.txt"));
}

DWORD MsLeft(const plat::IClock& clock, std::uint64_t deadline)
{
    const std::uint64_t now = clock.Monotonic();
    if (now >= deadline) return 0;
    return static_cast<DWORD>((deadline - now + plat::kTicksPerMillisecond - 1) / plat::kTicksPerMillisecond);
}

} // namespace

std::u16string TbniProgramPath(std::u16string installDir)
{
    while (!installDir.empty() && (installDir.back() == u'/' || installDir.back() == u'\\')) installDir.pop_back();
    return installDir + u"/bin/KestrovaQXTBNI";
}

CTbniLauncher::CTbniLauncher(std::function<std::u16string()> installDir, CChildReaper& reaper,
                             const plat::IClock& clock)
    : m_installDir(std::move(installDir)), m_reaper(reaper), m_clock(clock),
      m_wake(plat::sync::CreateEvent(false, false)), m_stop(plat::sync::CreateEvent(true, false))
{
}

CTbniLauncher::~CTbniLauncher() { Stop(); }

void CTbniLauncher::Stop()
{
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        std::swap(thread, m_thread);
    }
    if (!thread.joinable()) return;
    plat::sync::SetEvent(m_stop.get());
    thread.join();
    plat::sync::ResetEvent(m_stop.get());
}

void CTbniLauncher::Reset()
{
    Stop();
    std::lock_guard lock(m_mutex);
    m_desired = false;
    m_pending = false;
    m_start.reset();
    m_sessionEnded = false;
    m_instances.clear();
}

HRESULT CTbniLauncher::SetShow(bool show)
{
    std::unique_lock lock(m_mutex);
    // Logged under the lock, so the log tells the requests and the starts in
    // the order they were taken.
    Log(qxlog::Info(), u"KestrovaQXTBNI is asked to be {0:%s}.", std::u16string(show ? u"shown" : u"hidden"));
    m_desired = show;
    if (m_sessionEnded) {
        Log(qxlog::Info(), u"The session has ended: KestrovaQXTBNI is not started.");
        return S_OK;
    }
    // A start under way makes the next one once it has settled.
    if (m_start) {
        m_pending = true;
        return S_OK;
    }
    return LaunchLocked(show, lock);
}

HRESULT CTbniLauncher::LaunchLocked(bool show, std::unique_lock<std::mutex>&)
{
    const std::u16string folder = m_installDir();
    const std::string program = plat::Utf16ToUtf8(TbniProgramPath(folder));
    const std::string parameter = show ? "-install" : "-uninstall";
    Start start;
    start.show = show;
    // Watched before the start, so the window it makes is never missed.
    if (show) {
        start.tableChange = WatchWindowTable();
        if (!start.tableChange)
            Log(qxlog::Warn(), u"The desktop's windows cannot be watched ({0:%d}): this start of KestrovaQXTBNI settles "
                u"when it ends or after {1:%u} ms.", plat::GetLastError(), kTraySettleBoundMs);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, plat::Utf16ToUtf8(folder).c_str());
    std::string argv0 = program;
    std::string argv1 = parameter;
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    const int rc = ::posix_spawn(&start.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        Log(qxlog::Error(), u"Could not execute {0:%s} {1:%s} , error={2:%d}", plat::Utf8ToUtf16(program),
            plat::Utf8ToUtf16(parameter), static_cast<std::int32_t>(plat::Win32FromErrno(rc)));
        return E_FAIL;
    }
    // Opened before the reaper may reap it, so the handle is this child's.
    start.process.reset(plat::sync::OpenProcess(static_cast<DWORD>(start.pid)));
    m_reaper.Watch(start.pid);
    m_started.Increment();
    Log(qxlog::Info(), u"Started {0:%s} {1:%s} (process {2:%d}).", plat::Utf8ToUtf16(program),
        plat::Utf8ToUtf16(parameter), static_cast<std::int32_t>(start.pid));
    start.deadline = m_clock.Monotonic() + std::uint64_t{kTraySettleBoundMs} * plat::kTicksPerMillisecond;
    m_start.emplace(std::move(start));
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // Without its thread the start is taken as settled at once.
            Log(qxlog::Error(), u"The thread that follows KestrovaQXTBNI's starts could not be started.");
            m_start.reset();
            return S_OK;
        }
    }
    plat::sync::SetEvent(m_wake.get());
    return S_OK;
}

bool CTbniLauncher::HasSettled(const Start& start) const
{
    if (!start.process || plat::sync::WaitForSingleObject(start.process.get(), 0) == plat::sync::WAIT_OBJECT_0)
        return true;
    if (!start.show) return false;
    const auto windows = TrayWindows();
    return std::any_of(windows.begin(), windows.end(),
                       [&](const auto& w) { return w.processId == static_cast<DWORD>(start.pid); });
}

void CTbniLauncher::Settle(std::unique_lock<std::mutex>& lock)
{
    const Start start = std::move(*m_start);
    m_start.reset();
    struct CountSettled {
        plat::AwaitableCounter& settled;
        ~CountSettled() { settled.Increment(); }
    } count{m_settled};
    // Once the session has ended nothing more starts (OnSessionEnd took the
    // start that settles now as one of the session's instances).
    if (m_pending && !m_sessionEnded) {
        m_pending = false;
        if (SUCCEEDED(LaunchLocked(m_desired, lock))) return;
    }
    m_pending = false;
    Log(qxlog::Info(), u"KestrovaQXTBNI is {0:%s}.", std::u16string(start.show ? u"shown" : u"hidden"));
}

void CTbniLauncher::Run()
{
    for (;;) {
        std::vector<plat::sync::HANDLE> handles{m_stop.get(), m_wake.get()};
        DWORD timeout = plat::sync::INFINITE;
        {
            std::unique_lock lock(m_mutex);
            // Asked for again before the table is read: a window made after the
            // reading wakes the wait.
            if (m_start && m_start->tableChange) plat::sync::FindNextChangeNotification(m_start->tableChange.get());
            while (m_start) {
                const bool settled = HasSettled(*m_start);
                if (!settled && MsLeft(m_clock, m_start->deadline) != 0) break;
                if (!settled)
                    Log(qxlog::Warn(), u"KestrovaQXTBNI (process {0:%d}) did not settle within {1:%u} ms.",
                        static_cast<std::int32_t>(m_start->pid), kTraySettleBoundMs);
                Settle(lock);
            }
            if (m_start) {
                if (m_start->process) handles.push_back(m_start->process.get());
                if (m_start->tableChange) handles.push_back(m_start->tableChange.get());
                timeout = MsLeft(m_clock, m_start->deadline);
            }
        }
        // The handles stay open while this thread waits: only it ends a start.
        const DWORD woken =
            plat::sync::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), timeout, m_clock);
        if (woken == plat::sync::WAIT_OBJECT_0) return;
        if (woken == plat::sync::WAIT_FAILED) {
            Log(qxlog::Error(), u"Waiting for KestrovaQXTBNI's start failed ({0:%d}).", plat::GetLastError());
            return;
        }
    }
}

void CTbniLauncher::OnSessionEnd()
{
    std::lock_guard lock(m_mutex);
    if (m_sessionEnded) return;
    m_sessionEnded = true;
    Log(qxlog::Info(), u"The session ends: KestrovaQXTBNI is not started again.");
    // The instances of this session are those on its desktop now, and a start
    // still under way. Taken now, before the session's folder goes: a log-on
    // made meanwhile has a desktop of the same name, whose programs are not
    // this session's.
    for (const plat::window::WindowRecord& w : TrayWindows()) {
        // Opened only while the window's process is the one that made it (not a
        // later process with its id).
        plat::sync::UniqueHandle process(plat::sync::OpenProcess(w.processId));
        if (!process || (w.processStart != 0 && plat::sec::ProcessStartTime(w.processId) != w.processStart)) continue;
        m_instances.push_back(Instance{w.processId, std::move(process), false});
    }
    if (m_start && m_start->process &&
        std::none_of(m_instances.begin(), m_instances.end(),
                     [&](const Instance& i) { return i.pid == static_cast<DWORD>(m_start->pid); }))
        m_instances.push_back(Instance{static_cast<DWORD>(m_start->pid),
                                       plat::sync::UniqueHandle(plat::sync::DuplicateHandle(m_start->process.get())),
                                       false});
}

void CTbniLauncher::AskInstancesToQuit()
{
    std::vector<std::pair<DWORD, plat::window::HWND>> toAsk;
    {
        std::lock_guard lock(m_mutex);
        for (const plat::window::WindowRecord& w : TrayWindows()) {
            // Only a window of an instance taken at the session's end that still
            // runs: its process, held open, is the one that made it.
            const auto known = std::find_if(m_instances.begin(), m_instances.end(),
                                            [&](const Instance& i) { return i.pid == w.processId; });
            if (known == m_instances.end() || known->asked || !known->process ||
                plat::sync::WaitForSingleObject(known->process.get(), 0) == plat::sync::WAIT_OBJECT_0)
                continue;
            known->asked = true;
            toAsk.emplace_back(w.processId, w.handle);
        }
    }
    // Posted outside the lock: a post may wait its second for a stopped pump.
    for (const auto& [pid, window] : toAsk) {
        Log(qxlog::Info(), u"KestrovaQXTBNI (process {0:%u}) is asked to quit.", pid);
        plat::window::PostMessageW(window, plat::window::WM_QUIT, 0, 0);
    }
}

std::size_t CTbniLauncher::AwaitInstancesEnded(DWORD boundMs)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_sessionEnded) return 0;
    }
    const std::uint64_t start = m_clock.Monotonic();
    const std::uint64_t deadline = start + std::uint64_t{boundMs} * plat::kTicksPerMillisecond;
    // The log-off's own messages come first: an instance that answers them ends
    // by itself, and says so.
    const std::uint64_t askFrom =
        start + std::uint64_t{std::min(kTrayLogOffAnswerMs, boundMs)} * plat::kTicksPerMillisecond;
    const plat::sync::UniqueHandle table = WatchWindowTable();
    std::vector<std::pair<DWORD, plat::sync::HANDLE>> running;
    for (;;) {
        if (table) plat::sync::FindNextChangeNotification(table.get());
        const bool ask = m_clock.Monotonic() >= askFrom;
        // One that makes its window only now (a start under way) is asked too.
        if (ask) AskInstancesToQuit();
        running.clear();
        {
            std::lock_guard lock(m_mutex);
            for (const Instance& i : m_instances)
                if (i.process && plat::sync::WaitForSingleObject(i.process.get(), 0) != plat::sync::WAIT_OBJECT_0)
                    running.emplace_back(i.pid, i.process.get());
        }
        if (running.empty()) return 0;
        const DWORD left = MsLeft(m_clock, ask ? deadline : askFrom);
        if (ask && left == 0) break;
        std::vector<plat::sync::HANDLE> handles;
        for (const auto& entry : running) handles.push_back(entry.second);
        if (table) handles.push_back(table.get());
        if (plat::sync::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), left, m_clock) ==
            plat::sync::WAIT_FAILED)
            break;
    }
    std::size_t ended = 0;
    for (const auto& [pid, process] : running) {
        if (!plat::sync::TerminateProcess(process, 0)) continue;
        ++ended;
        Log(qxlog::Warn(), u"KestrovaQXTBNI (process {0:%u}) still ran {1:%u} ms after its session ended; it was ended.",
            pid, boundMs);
    }
    return ended;
}
