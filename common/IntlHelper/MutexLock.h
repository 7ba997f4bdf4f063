#pragma once
// Scoped holder of the culture helper's guard. It waits for the guard: a holder
// that gave up at once would fail a second thread merely because another held
// the guard for a moment. A wait that fails raises CIntlHelperException with
// code 1 and the system's text for the failure.
#include <mutex>

class CMutexLock {
public:
    explicit CMutexLock(std::recursive_mutex& mutex);
    ~CMutexLock();
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    std::recursive_mutex& m_mutex;
};
