#include "common/GenericTask.h"

#include "common/SCException.h"

CGenericTask::CGenericTask(plat::sync::HANDLE waitHandle, std::u16string name, IQWTask* work)
    : m_callerHandle(waitHandle), m_work(work)
{
    SetName(std::move(name));
}

void CGenericTask::SetTaskId(std::int32_t id)
{
    CBaseTask::SetTaskId(id);
    plat::sync::HANDLE own = plat::sync::DuplicateHandle(m_callerHandle);
    if (own == nullptr) {
        Log(qxlog::Error(), u"Could not take the wait handle of task {0:%s}, error={1:%d}", GetName(),
            plat::GetLastError());
        throw CSCException(u"Could not take the wait handle of task");
    }
    SetEventHandle(own);
}

void CGenericTask::Execute()
{
    if (m_work == nullptr) {
        Log(qxlog::Error(), u"m_pTask is null");
        return;
    }
    m_work->DoIt();
}
