#include "common/BackgroundThread.h"

#include "common/BackgroundThreadManager.h"
#include "common/ErrorReporting.h"

CBackgroundThread::CBackgroundThread(std::u16string name, CBackgroundThreadManagerImpl* manager,
                                     const plat::IClock& clock)
    : CThread(clock), m_name(std::move(name)), m_manager(manager)
{
}

CBackgroundThreadManagerImpl& CBackgroundThread::Manager() const
{
    return m_manager ? *m_manager : CBackgroundThreadManagerImpl::GetInstance();
}

DWORD CBackgroundThread::Run()
{
    SetCurrentThreadName(m_name);
    while (IsRunningFlagSet()) {
        if (!DoWork()) break;
    }
    return 0;
}

DWORD CBackgroundThread::Start()
{
    std::shared_ptr<CBackgroundThread> self = weak_from_this().lock();
    if (!self) ThrowSanityFailureA(QX_HERE, "A background thread must be held by a shared pointer before it starts.");
    DWORD id = CThread::Start();
    Manager().AddThread(std::move(self), static_cast<std::int32_t>(id));
    return id;
}

void CBackgroundThread::Kill() { Manager().KillThread(static_cast<std::int32_t>(GetThreadId())); }

DWORD CBackgroundThread::Stop() { return Manager().StopThread(static_cast<std::int32_t>(GetThreadId())); }
