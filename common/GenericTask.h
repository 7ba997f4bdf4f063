#pragma once
// A task on a handle the caller supplies (such as a process handle): its work
// runs whenever the handle is signalled. The task takes its own reference to the
// caller's object, so the caller may close its handle at any time.
#include "common/BaseTask.h"
#include "common/QWTask.h"
#include "common/QXLog.h"

class CGenericTask : public CBaseTask {
public:
    CGenericTask(plat::sync::HANDLE waitHandle, std::u16string name, IQWTask* work);

    // Takes the reference to the caller's handle; a bad handle raises CSCException.
    void SetTaskId(std::int32_t id) override;
    void Execute() override;
    void OnResume() override {}

private:
    plat::sync::HANDLE m_callerHandle;
    IQWTask* m_work;

    QX_CLASS_LOGGER("Scheduler.GenericTask")
};
