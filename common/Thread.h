#pragma once
// A thread object whose body is its own Run.
//
// Nothing here terminates a thread by force: Kill asks the thread to stop (the
// stop flag, which also wakes SleepFor and WaitForWake) and waits up to the kill time-out on the
// object's clock. A thread that has not ended by then is reported as ended with
// exit code 1 and left to finish on its own; the object it runs on is never
// destroyed under it (the destructor waits for it).
//
// A class derived from CThread whose thread may still run when it is destroyed
// must stop it in its own destructor: its members are gone by the time ~CThread
// runs.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"
#include "platform/sync/Sync.h"

inline constexpr DWORD STILL_ACTIVE = 259;

// Names the calling thread for the system's tools (ps, top, /proc): the first 15
// characters, with '?' for any that is not printable ASCII.
void SetCurrentThreadName(std::u16string_view name) noexcept;

class IRunnable {
public:
    virtual ~IRunnable() = default;
    // The thread's body; its result is the thread's exit code.
    virtual DWORD Run() = 0;
};

class CThread : public IRunnable {
public:
    explicit CThread(const plat::IClock& clock = plat::Clock());
    ~CThread() override;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Creates and starts the thread; returns its id. Raises (COSException,
    // naming "CreateThread") when no thread can be created.
    virtual DWORD Start();
    // Asks the thread to stop and waits up to the kill time-out for it.
    virtual void Kill();
    // STILL_ACTIVE while the thread runs. Raises (naming "GetExitCodeThread")
    // for a thread that was never started.
    virtual DWORD GetExitCode();
    virtual bool IsRunning();

    DWORD GetThreadId() const noexcept { return m_threadId; }
    bool IsCurrentThread() const noexcept;

    // Sets the stop flag and wakes the thread's SleepFor.
    void RequestStop() noexcept;
    bool StopRequested() const noexcept;
    // Waits up to the time on the object's clock (plat::sync::INFINITE: without limit) for
    // the thread to end; true when it has ended.
    bool WaitForEnd(DWORD milliseconds) noexcept;
    // Waits without limit for the thread to end and releases it, as the
    // destructor does, for an object that outlives its thread (a process-wide one
    // stopped at exit). Does nothing on the thread itself or for one not started.
    void Join() noexcept;
    // True once Run has returned (an abandoned thread may still be running).
    bool HasEnded() const noexcept;
    // Gives up on a thread that did not stop within the time waited: logs an
    // error and reports it as ended with exit code 1. The thread itself runs on.
    void Abandon(DWORD waitedMilliseconds) noexcept;

    void SetKillTimeout(DWORD milliseconds) noexcept { m_killTimeout = milliseconds; }
    DWORD GetKillTimeout() const noexcept { return m_killTimeout; }

    // Wakes the thread's WaitForWake. The function Waker returns does the same,
    // and may be kept and called after this object is gone (it then does nothing).
    void Wake() noexcept;
    std::function<void()> Waker() const;
    // What the thread calls once it has ended (HasEnded is true), outside the
    // object's lock; a thread that has ended already has it called at once, on the
    // caller's thread. Replaces the notice set before.
    void SetEndNotice(std::function<void()> notice);

protected:
    // For the thread's own waits: true when the whole time passed, false when a
    // stop was requested.
    bool SleepFor(DWORD milliseconds) noexcept;
    // Waits, without a time-out, for Wake or a stop request; false on a stop. A
    // Wake that comes while the thread is busy is kept for its next wait.
    bool WaitForWake() noexcept;
    const plat::IClock& GetClock() const noexcept { return m_clock; }

private:
    void Entry() noexcept;

    // The lock and condition of every wait, shared with the functions Waker hands
    // out, which may outlive the object.
    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
        bool wake = false;
    };

    const plat::IClock& m_clock;
    std::thread m_thread;
    DWORD m_threadId = 0;
    DWORD m_killTimeout = 60000;

    const std::shared_ptr<Signal> m_signal = std::make_shared<Signal>();
    std::mutex& m_mutex = m_signal->mutex;
    std::condition_variable& m_cv = m_signal->cv;
    std::function<void()> m_endNotice;
    bool m_started = false;
    bool m_ended = false;
    bool m_stop = false;
    bool m_abandoned = false;
    bool m_killed = false;
    DWORD m_exitCode = STILL_ACTIVE;
};
