#pragma once
// The scheduler's side of a task: the handle its wait thread waits on, and what
// runs when that handle is signalled.
#include <cstdint>
#include <string>

#include "platform/sync/Sync.h"

class IBaseTask {
public:
    virtual std::int32_t GetTaskId() const = 0;
    // Called once, under the scheduler's lock, when the task is registered; the
    // kinds create and arm their handle here. May throw CSCException.
    virtual void SetTaskId(std::int32_t id) = 0;
    virtual plat::sync::HANDLE GetEventHandle() const = 0;
    virtual std::u16string GetName() const = 0;
    // On the scheduler's wait thread, when the handle is signalled.
    virtual void Execute() = 0;
    // After the computer resumed.
    virtual void OnResume() = 0;
    virtual ~IBaseTask() = default;
};

// Keeps the handle (and closes it when it goes), the name and the id.
class CBaseTask : public IBaseTask {
public:
    ~CBaseTask() override = default;

    std::int32_t GetTaskId() const override { return m_id; }
    void SetTaskId(std::int32_t id) override { m_id = id; }
    plat::sync::HANDLE GetEventHandle() const override { return m_handle.get(); }
    std::u16string GetName() const override { return m_name; }

    // Takes the handle; a previous one is closed.
    virtual void SetEventHandle(plat::sync::HANDLE handle) { m_handle.reset(handle); }
    virtual void SetName(std::u16string name) { m_name = std::move(name); }

private:
    plat::sync::UniqueHandle m_handle;
    std::u16string m_name;
    std::int32_t m_id = 0;
};
