#pragma once
// Reaps the programs a process starts and does not wait for (the external
// shutdown program, the starter), so none stays behind as a zombie. Each watched
// program has a thread that sleeps until the program ends or the reaper goes; the
// reaper joins them all when it goes. A program still running then is left to the
// process that adopts it once this one has ended.
#include <sys/types.h>

#include <list>
#include <mutex>
#include <thread>

#include "platform/base/AwaitableCounter.h"
#include "platform/sync/Sync.h"

class CChildReaper {
public:
    CChildReaper();
    ~CChildReaper();
    CChildReaper(const CChildReaper&) = delete;
    CChildReaper& operator=(const CChildReaper&) = delete;

    // Reaps the child once it ends. When it cannot be watched (no thread, no
    // process handle) that is logged and the child is reaped only with the service.
    void Watch(pid_t child) noexcept;

    // Children reaped so far, for tests.
    const plat::AwaitableCounter& Reaped() const noexcept { return m_reaped; }

private:
    struct Watcher {
        std::thread thread;
        bool done = false;
    };
    void Run(pid_t child, plat::sync::HANDLE process, Watcher* self) noexcept;

    plat::sync::UniqueHandle m_stop; // manual reset: set once, when the reaper goes
    std::mutex m_mutex;
    std::list<Watcher> m_watchers;
    plat::AwaitableCounter m_reaped;
};
