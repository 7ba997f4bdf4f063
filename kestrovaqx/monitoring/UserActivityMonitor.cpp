#include "kestrovaqx/monitoring/UserActivityMonitor.h"

#include <vector>

#include "common/QXLog.h"

UserActivityMonitor& UserActivityMonitor::GetInstance()
{
    static UserActivityMonitor instance;
    return instance;
}

std::uint32_t UserActivityMonitor::AddListener(std::shared_ptr<IUserActivityListener> listener)
{
    CTraceScope trace(u"UserActivityMonitor::AddListener");
    std::lock_guard lock(m_lock);
    std::uint32_t id = m_nextId++;
    m_listeners[id] = std::move(listener);
    return id;
}

void UserActivityMonitor::RemoveListener(std::uint32_t id)
{
    CTraceScope trace(u"UserActivityMonitor::RemoveListener");
    std::shared_ptr<IUserActivityListener> removed;
    {
        std::lock_guard lock(m_lock);
        auto it = m_listeners.find(id);
        if (it == m_listeners.end()) return;
        removed = std::move(it->second);
        m_listeners.erase(it);
    }
    // A listener whose last owner was the map is destroyed here, outside the lock.
}

void UserActivityMonitor::NotifyAll()
{
    CTraceScope trace(u"UserActivityMonitor::NotifyAll");
    std::vector<std::shared_ptr<IUserActivityListener>> listeners;
    {
        std::lock_guard lock(m_lock);
        listeners.reserve(m_listeners.size());
        for (const auto& entry : m_listeners) listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners)
        if (listener) listener->OnUserActivity();
}
