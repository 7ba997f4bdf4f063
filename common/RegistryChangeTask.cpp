#include "common/RegistryChangeTask.h"

#include "common/SCException.h"
#include "common/StringHelpers.h"

CRegistryChangeTask::CRegistryChangeTask(IQWTask* work, std::u16string name, HKEY rootKey, std::u16string subKey,
                                         bool watchSubtree, DWORD notifyFilter)
    : m_name(std::move(name)), m_rootKey(rootKey), m_subKey(std::move(subKey)), m_watchSubtree(watchSubtree),
      m_notifyFilter(notifyFilter), m_work(work)
{
}

void CRegistryChangeTask::SetTaskId(std::int32_t id)
{
    m_id = id;
    m_name += u" " + IntToString(id);
    // Nothing outside this process needs to find the event, so it has no name.
    m_event.reset(plat::sync::CreateEvent(false, false));
    if (!m_event) {
        Log(qxlog::Error(), u"Could not create scheduled task event handle for task with name {0:%s}, error={1:%d}",
            m_name, plat::GetLastError());
        throw CSCException(u"Could not create scheduled task event handle for task");
    }
    Arm();
    Log(qxlog::Debug(), u"CRegistryChangeTask::SetTaskId() -> Scheduled new task named {0:%s} with id {1:%d}", m_name,
        m_id);
}

void CRegistryChangeTask::Arm()
{
    m_key.Reset();
    LONG result = m_key.Open(m_rootKey, m_subKey, KEY_READ);
    if (result == ERROR_FILE_NOT_FOUND) {
        plat::RegKey created;
        result = created.Create(m_rootKey, m_subKey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
        if (result == ERROR_SUCCESS) result = m_key.Open(m_rootKey, m_subKey, KEY_READ);
    }
    if (result != ERROR_SUCCESS) {
        Log(qxlog::Error(), u"Failed calling CRegKey::Open with error={0:%d}", result);
        throw CSCException(u"Failed calling CRegKey::Open");
    }
    result = plat::RegNotifyChangeKeyValue(m_key, m_watchSubtree, m_notifyFilter,
                                           plat::sync::EventDescriptor(m_event.get()));
    if (result != ERROR_SUCCESS) {
        Log(qxlog::Error(), u"Failed calling RegNotifyChangeKeyValue with error={0:%d}", result);
        throw CSCException(u"Failed calling RegNotifyChangeKeyValue");
    }
}

void CRegistryChangeTask::Execute()
{
    Log(qxlog::Info(), u"Received registry change event");
    try {
        Arm();
    } catch (const CSCException&) {
        // Logged by Arm. The change that woke us still deserves its run.
    }
    if (m_work == nullptr) {
        Log(qxlog::Error(), u"m_pTask is null");
        return;
    }
    m_work->DoIt();
}
