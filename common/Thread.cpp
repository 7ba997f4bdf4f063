#include "common/Thread.h"

#include <pthread.h>

#include <atomic>
#include <system_error>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "platform/base/WinError.h"

namespace {
// Ids are never reused in a process, so a table keyed by them cannot confuse an
// ended thread with a new one.
std::atomic<DWORD> g_nextThreadId{1};

std::uint64_t DeadlineAfter(const plat::IClock& clock, DWORD milliseconds)
{
    return clock.Monotonic() + static_cast<std::uint64_t>(milliseconds) * plat::kTicksPerMillisecond;
}
} // namespace

void SetCurrentThreadName(std::u16string_view name) noexcept
{
    char text[16] = {};
    for (std::size_t i = 0; i < name.size() && i < sizeof text - 1; ++i)
        text[i] = name[i] >= 0x20 && name[i] < 0x7F ? static_cast<char>(name[i]) : '?';
    ::pthread_setname_np(::pthread_self(), text);
}

CThread::CThread(const plat::IClock& clock) : m_clock(clock) {}

CThread::~CThread()
{
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // The last owner let go on the thread itself, which is on its way out
        // and cannot wait for itself.
        m_thread.detach();
        return;
    }
    if (!HasEnded()) {
        try {
            Kill();
        } catch (...) {
        }
        if (!HasEnded()) {
            LogGlobal(qxlog::Error(), u"Thread {0:%u} is still running; waiting for it before its object goes.",
                      m_threadId);
        }
    }
    m_thread.join();
}

DWORD CThread::Start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started) {
            // One object runs one thread.
            ThrowOSErrorA(QX_HERE, ERROR_BUSY, "CreateThread");
        }
    }
    DWORD id = g_nextThreadId.fetch_add(1);
    try {
        std::lock_guard lock(m_mutex);
        m_threadId = id;
        m_started = true;
        m_thread = std::thread([this] { Entry(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(m_mutex);
            // No thread: callers tell that by the id.
            m_started = false;
            m_threadId = 0;
        }
        ThrowOSErrorA(QX_HERE, plat::Win32FromErrno(e.code().value()), "CreateThread");
    }
    return id;
}

void CThread::Entry() noexcept
{
    DWORD code = 1;
    try {
        code = Run();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Thread {0:%u} ended with an exception.", m_threadId);
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Thread {0:%u} ended with an exception.", m_threadId);
    }
    std::function<void()> notice;
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        if (!m_abandoned) m_exitCode = code;
        m_cv.notify_all();
        notice = m_endNotice;
    }
    if (notice) {
        try {
            notice();
        } catch (...) {
            // A notice that fails changes nothing for the thread, which has ended.
        }
    }
}

void CThread::SetEndNotice(std::function<void()> notice)
{
    bool ended;
    {
        std::lock_guard lock(m_mutex);
        m_endNotice = notice;
        ended = m_ended;
    }
    if (ended && notice) notice();
}

void CThread::Wake() noexcept
{
    std::lock_guard lock(m_mutex);
    m_signal->wake = true;
    m_cv.notify_all();
}

std::function<void()> CThread::Waker() const
{
    return [signal = m_signal] {
        std::lock_guard lock(signal->mutex);
        signal->wake = true;
        signal->cv.notify_all();
    };
}

bool CThread::WaitForWake() noexcept
{
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_stop || m_signal->wake; });
    if (m_stop) return false;
    m_signal->wake = false;
    return true;
}

void CThread::Kill()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_started || m_killed) ThrowOSErrorA(QX_HERE, ERROR_INVALID_HANDLE, "TerminateThread");
        m_killed = true;
    }
    RequestStop();
    if (!WaitForEnd(m_killTimeout)) Abandon(m_killTimeout);
}

DWORD CThread::GetExitCode()
{
    std::lock_guard lock(m_mutex);
    if (!m_started) ThrowOSErrorA(QX_HERE, ERROR_INVALID_HANDLE, "GetExitCodeThread");
    return m_exitCode;
}

bool CThread::IsRunning()
{
    std::lock_guard lock(m_mutex);
    return m_started && !m_killed && m_exitCode == STILL_ACTIVE;
}

bool CThread::IsCurrentThread() const noexcept
{
    std::lock_guard lock(m_mutex);
    return m_started && m_thread.get_id() == std::this_thread::get_id();
}

void CThread::RequestStop() noexcept
{
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_cv.notify_all();
}

bool CThread::StopRequested() const noexcept
{
    std::lock_guard lock(m_mutex);
    return m_stop;
}

bool CThread::HasEnded() const noexcept
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

bool CThread::WaitForEnd(DWORD milliseconds) noexcept
{
    std::unique_lock lock(m_mutex);
    if (!m_started) return true;
    if (milliseconds == plat::sync::INFINITE) {
        m_cv.wait(lock, [this] { return m_ended; });
        return true;
    }
    m_clock.WaitUntil(DeadlineAfter(m_clock, milliseconds), lock, m_cv, [this] { return m_ended; });
    return m_ended;
}

void CThread::Join() noexcept
{
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
    try {
        m_thread.join();
    } catch (...) {
        // Only a thread that is not joinable raises, and that was checked.
    }
}

bool CThread::SleepFor(DWORD milliseconds) noexcept
{
    std::unique_lock lock(m_mutex);
    if (m_stop) return false;
    bool reached = m_clock.WaitUntil(DeadlineAfter(m_clock, milliseconds), lock, m_cv, [this] { return m_stop; });
    return reached && !m_stop;
}

void CThread::Abandon(DWORD waitedMilliseconds) noexcept
{
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_abandoned) return;
        m_abandoned = true;
        m_exitCode = 1;
    }
    LogGlobal(qxlog::Error(), u"Thread {0:%u} did not stop within {1:%u} milliseconds; it is reported ended with "
                              u"exit code 1 and left to finish on its own.",
              m_threadId, waitedMilliseconds);
}
