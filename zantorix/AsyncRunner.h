#pragma once
// Runs one operation at a time on a thread of its own, inside a single-threaded
// COM apartment, then calls its listeners there in the order they were attached,
// whatever the operation did. The thread is a background thread of a manager (the
// process-wide one unless the caller names another), which owns and joins it: it
// is never detached, and the service stops it with the other background threads.
//
// A runner that deletes itself when finished does so on its thread, after its
// listeners ran and its finished signal was given, and deletes its listeners with
// it; its thread object lives on until the manager reaps it. The caller must not
// touch such a runner once Start has returned. A runner whose Start raised did
// not start and stays with its caller.
#include <functional>
#include <memory>
#include <vector>

#include "zantorix/AsyncOp.h"

class CBackgroundThreadManagerImpl;

class CAsyncRunner {
public:
    explicit CAsyncRunner(bool deleteWhenFinished = false, CBackgroundThreadManagerImpl* manager = nullptr);
    // Deletes every listener, after waiting for a run in progress.
    ~CAsyncRunner();
    CAsyncRunner(const CAsyncRunner&) = delete;
    CAsyncRunner& operator=(const CAsyncRunner&) = delete;

    // Read at Start.
    void SetDeleteWhenFinished(bool deleteWhenFinished) noexcept { m_deleteWhenFinished = deleteWhenFinished; }
    bool GetDeleteWhenFinished() const noexcept { return m_deleteWhenFinished; }

    // Takes ownership; appended. Not while a run is in progress.
    void AttachListener(IAsyncRunnerListener* listener);

    // Starts the operation on a new thread and returns once that thread is in its
    // apartment. Raises for a null operation, while a run is in progress ("Thread
    // already started."), when no thread can be made, and, with its HRESULT, when
    // the thread cannot enter its apartment: the operation has not run then and no
    // listener was called.
    void Start(IAsyncOp* op);
    // Returns once the run in progress, if any, has called its listeners and given
    // its finished signal.
    void WaitForFinish();

    // For tests: what the thread object of each later Start calls as it is
    // released (by the manager that reaped or stopped it).
    void SetThreadReleasedNotice(std::function<void()> notice) { m_threadReleased = std::move(notice); }

private:
    struct RunState;
    class CRunThread;

    static void RunThread(CAsyncRunner* runner, IAsyncOp* op, bool deleteWhenFinished,
                          const std::shared_ptr<RunState>& state) noexcept;
    void NotifyListeners() noexcept;

    // Shared with the run's thread, which signals through it after the runner
    // may be gone.
    std::shared_ptr<RunState> m_state;
    bool m_deleteWhenFinished;
    CBackgroundThreadManagerImpl* m_manager;
    std::vector<std::unique_ptr<IAsyncRunnerListener>> m_listeners;
    std::function<void()> m_threadReleased;
};
