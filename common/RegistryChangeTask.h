#pragma once
// A task that runs its work when a registry key changes. The key is created when
// it is missing; each change signals the task's event once, and the task arms the
// notification again before it runs its work, so every change runs the work once.
#include <cstdint>
#include <string>

#include "common/BaseTask.h"
#include "common/QWTask.h"
#include "common/QXLog.h"
#include "platform/registry/Registry.h"

class CRegistryChangeTask : public IBaseTask {
public:
    CRegistryChangeTask(IQWTask* work, std::u16string name, HKEY rootKey, std::u16string subKey, bool watchSubtree,
                        DWORD notifyFilter);
    ~CRegistryChangeTask() override = default;

    std::int32_t GetTaskId() const override { return m_id; }
    // Names the task (the name, a blank and the id), creates its event and arms
    // the notification; raises CSCException when either fails.
    void SetTaskId(std::int32_t id) override;
    plat::sync::HANDLE GetEventHandle() const override { return m_event.get(); }
    std::u16string GetName() const override { return m_name; }
    void Execute() override;
    void OnResume() override {}

private:
    void Arm();

    std::int32_t m_id = 0;
    plat::sync::UniqueHandle m_event;
    std::u16string m_name;
    HKEY m_rootKey;
    std::u16string m_subKey;
    plat::RegKey m_key;
    bool m_watchSubtree;
    DWORD m_notifyFilter;
    IQWTask* m_work;

    QX_CLASS_LOGGER("Scheduler.RegistryChangeTask")
};
