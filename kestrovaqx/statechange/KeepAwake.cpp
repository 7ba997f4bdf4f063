#include "kestrovaqx/statechange/KeepAwake.h"

#include "platform/power/PowerActions.h"

CKeepAwake::~CKeepAwake() { Allow(); }

void CKeepAwake::Prevent()
{
    std::lock_guard lock(m_mutex);
    if (m_prevent) return;
    m_prevent = true;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        m_prevent = false;
        Log(qxlog::Error(), u"Failed when calling \"SetThreadExecutionState\": no thread, error={0:%d}.",
            e.code().value());
    }
}

void CKeepAwake::Allow() noexcept
{
    std::thread ending;
    {
        std::lock_guard lock(m_mutex);
        m_prevent = false;
        ending.swap(m_thread);
    }
    m_cv.notify_all();
    if (ending.joinable()) ending.join();
}

bool CKeepAwake::IsPreventing() const
{
    std::lock_guard lock(m_mutex);
    return m_prevent;
}

void CKeepAwake::Run()
{
    if (plat::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0)
        Log(qxlog::Info(), u"Successfully called \"SetThreadExecutionState\" to prevent sleep.");
    else
        Log(qxlog::Error(), u"Failed when calling \"SetThreadExecutionState\".");
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_prevent; });
    }
    if (plat::SetThreadExecutionState(ES_CONTINUOUS) != 0)
        Log(qxlog::Info(), u"Successfully called \"SetThreadExecutionState\" to allow sleep.");
    else
        Log(qxlog::Error(), u"Failed when calling \"SetThreadExecutionState\".");
}
