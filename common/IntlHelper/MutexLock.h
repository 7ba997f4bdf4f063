#pragma once
// Scoped holder of the culture helper's guard. It waits for the guard: a holder
// that gave up at once would fail a second thread merely because another held
// the guard for a moment. A wait that fails raises CIntlHelperException with
// code 1 and the system's text for the failure.
#include <mutex>
#include <system_error>

class CMutexLock {
public:
    // The helper's std::recursive_mutex, or any guard with lock() (which may
    // throw std::system_error) and unlock().
    template <class Guard>
    explicit CMutexLock(Guard& guard)
        : m_guard(&guard), m_unlock([](void* g) { static_cast<Guard*>(g)->unlock(); })
    {
        try {
            guard.lock();
        } catch (const std::system_error& e) {
            RaiseWaitFailed(e);
        }
    }
    ~CMutexLock() { m_unlock(m_guard); }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    [[noreturn]] static void RaiseWaitFailed(const std::system_error& e);

    void* m_guard;
    void (*m_unlock)(void*);
};
