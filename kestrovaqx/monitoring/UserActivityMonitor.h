#pragma once
// Fans each user-activity notice of the monitor out to the components that
// registered for it (the usage prediction is one).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class IUserActivityListener {
public:
    virtual ~IUserActivityListener() = default;
    virtual void OnActivityDetected() = 0;
    // The one the monitor calls, on the monitor's thread with its data lock held:
    // a listener must not wait for another thread that needs that lock.
    virtual void OnUserActivity() = 0;
};

class IUserActivityMonitor {
public:
    virtual ~IUserActivityMonitor() = default;
    // The monitor shares ownership of the listener while it is registered and while
    // a notice is being delivered to it, so a listener that is removed and dropped
    // by its owner meanwhile is never called after its deletion.
    virtual std::uint32_t AddListener(std::shared_ptr<IUserActivityListener> listener) = 0;
    virtual void RemoveListener(std::uint32_t id) = 0;
};

class UserActivityMonitor : public IUserActivityMonitor {
public:
    UserActivityMonitor() = default;
    ~UserActivityMonitor() override = default;
    UserActivityMonitor(const UserActivityMonitor&) = delete;
    UserActivityMonitor& operator=(const UserActivityMonitor&) = delete;

    // The process-wide monitor, created on first use.
    static UserActivityMonitor& GetInstance();

    // Ids are distinct for the life of the object (they start at 1).
    std::uint32_t AddListener(std::shared_ptr<IUserActivityListener> listener) override;
    // Unknown ids are ignored.
    void RemoveListener(std::uint32_t id) override;

    // Calls OnUserActivity of every listener registered when the notice began, in
    // registration order, without holding the lock: a listener may add or remove
    // listeners, which takes effect from the next notice.
    void NotifyAll();

private:
    std::uint32_t m_nextId = 1;
    std::map<std::uint32_t, std::shared_ptr<IUserActivityListener>> m_listeners;
    std::recursive_mutex m_lock;
};
