#pragma once
// The scoped lock through which every critical section is taken. A Windows
// critical section may be entered again by the thread that holds it, hence the
// recursive mutex.
#include <mutex>

using CCriticalSection = std::recursive_mutex;

class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(CCriticalSection& section) : m_section(section) { m_section.lock(); }
    ~CCriticalSectionLock() { m_section.unlock(); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

private:
    CCriticalSection& m_section;
};
