#pragma once
// A named thread that loops over a unit of work and is registered, once started,
// with a background-thread manager that reaps it after it ends and can stop or
// kill it. The object must be owned by a std::shared_ptr before Start: the
// manager keeps a reference while the thread is registered, so the object
// outlives its thread whoever else lets go of it.
#include <memory>
#include <string>

#include "common/Thread.h"

class CBackgroundThreadManagerImpl;

class CBackgroundThread : public CThread, public std::enable_shared_from_this<CBackgroundThread> {
public:
    // A null manager means the process-wide one.
    explicit CBackgroundThread(std::u16string name, CBackgroundThreadManagerImpl* manager = nullptr,
                               const plat::IClock& clock = plat::Clock());
    ~CBackgroundThread() override = default;

    // While the running flag is set, calls DoWork until it returns false; 0.
    DWORD Run() override;
    // Starts the thread and registers it with the manager; returns its id.
    DWORD Start() override;
    // Asks the manager to kill this thread.
    void Kill() override;
    // One unit of work; false ends the loop.
    virtual bool DoWork() = 0;
    // Asks the manager to stop this thread; returns its exit code.
    virtual DWORD Stop();

    const std::u16string& GetName() const noexcept { return m_name; }
    // The running flag: set until a stop is requested.
    bool IsRunningFlagSet() const noexcept { return !StopRequested(); }

private:
    CBackgroundThreadManagerImpl& Manager() const;

    std::u16string m_name;
    CBackgroundThreadManagerImpl* m_manager;
};
