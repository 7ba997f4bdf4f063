#pragma once
// CMonitorUserActivityThread: every 25 seconds reads the tick of the desktop's
// last input and, when it changed since the last poll that saw input, tells the
// service through the pointer the module gave it (OnUserActivity). A changed
// tick counts as input, so the 32-bit tick's wrap does not silence it. The
// thread sleeps on the injectable clock until the next poll or Stop.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/QXLog.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "platform/base/Clock.h"

class CMonitorUserActivityThread {
public:
    static constexpr std::uint64_t kPollTicks = 25ull * plat::kTicksPerSecond;
    // Reads the last input's tick; false when it cannot be had.
    using LastInputReader = std::function<bool(DWORD* tick)>;
    // What the poller does when a report fails because the service went away.
    using LostHandler = std::function<void(ISessionNotify* notify, HRESULT hr)>;

    CMonitorUserActivityThread(const plat::IClock& clock, LastInputReader lastInput, LostHandler lost = {});
    ~CMonitorUserActivityThread();
    CMonitorUserActivityThread(const CMonitorUserActivityThread&) = delete;
    CMonitorUserActivityThread& operator=(const CMonitorUserActivityThread&) = delete;

    void Start();
    // Wakes and joins the thread; idempotent.
    void Stop() noexcept;
    // Keeps the pointer (null forgets it); the one it replaces is released.
    void SetSessionNotify(ISessionNotify* notify);
    // Forgets the pointer only while it is still `notify`.
    void DropSessionNotify(ISessionNotify* notify);

    // One poll, as the thread makes it (tests).
    void Poll();
    // Polls made so far (tests).
    std::uint64_t Polls() const;

private:
    void Run();

    const plat::IClock& m_clock;
    LastInputReader m_lastInput;
    LostHandler m_lost;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    CComPtr<ISessionNotify> m_notify;
    DWORD m_last = 0;
    std::uint64_t m_polls = 0;
    std::thread m_thread;

    QX_CLASS_LOGGER("KestrovaSession.MonitorUserActivityThread")
};
