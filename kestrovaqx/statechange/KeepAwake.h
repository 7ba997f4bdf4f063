#pragma once
// Keeps the system from sleeping for as long as its owner asks, from one thread
// of its own. The system's keep-awake request belongs to the thread that makes
// it, so a request made on whatever thread a notice arrived on could be undone
// only by that thread; here one thread makes it and the same thread withdraws
// it, whoever asks. Allow (and the destructor) withdraws it and joins the thread.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/QXLog.h"

class CKeepAwake {
public:
    CKeepAwake() = default;
    ~CKeepAwake();
    CKeepAwake(const CKeepAwake&) = delete;
    CKeepAwake& operator=(const CKeepAwake&) = delete;

    // Starts holding the system awake unless it is held already.
    void Prevent();
    // Lets the system sleep again; waits until the request is withdrawn.
    void Allow() noexcept;
    bool IsPreventing() const;

private:
    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_prevent = false;
    std::thread m_thread;

    QX_CLASS_LOGGER("KestrovaQX.StateChangeMgr")
};
