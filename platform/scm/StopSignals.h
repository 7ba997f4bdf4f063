#pragma once
// Ctrl-C and `kill` for a program that runs in the foreground: SIGINT and SIGTERM
// become a request to stop, handled on a thread (never in a signal handler).
//
// BlockStopSignals must run first in main, before any thread starts, so that every
// thread inherits the blocked mask and the signals wait for a watcher (this one,
// or the service dispatcher's) instead of killing the process.
#include <functional>
#include <thread>

namespace plat {

// Blocks SIGINT and SIGTERM in the calling thread. False with the last error set
// when the mask cannot be changed.
bool BlockStopSignals();
// Whether both are blocked in the calling thread.
bool AreStopSignalsBlocked();

// Calls onSignal (with the signal number) on its own thread for every SIGINT or
// SIGTERM, until it goes. Watches nothing when the signals are not blocked in the
// creating thread (IsWatching is then false).
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void(int)> onSignal);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    bool IsWatching() const { return m_thread.joinable(); }

private:
    void Run();

    std::function<void(int)> m_onSignal;
    int m_signalFd = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
};

namespace scmdetail {
// A signalfd for SIGINT and SIGTERM when they are blocked in the calling thread,
// else -1.
int OpenStopSignalFd();
// Reads one signal from the descriptor; 0 when none was pending.
int ReadStopSignal(int fd);
} // namespace scmdetail

} // namespace plat
