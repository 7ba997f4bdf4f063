#pragma once
// A piece of work that the scheduler runs, and the work that calls a member
// function of an object.
#include <cstdint>

// The work's answer before a run that Windows Task Scheduler started: action 0
// runs now, 1 postpones by the hours, 2 skips this run.
struct TaskPromptResult {
    std::int32_t action = 0;
    std::int32_t hours = 0;
};

class IQWTask {
public:
    virtual ~IQWTask() = default;
    virtual void Prompt(TaskPromptResult& result) = 0;
    virtual void DoIt() = 0;
};

// Calls a member function without arguments on an object it does not own.
template <class T>
class CCallMethodTask : public IQWTask {
public:
    using Method = void (T::*)();
    CCallMethodTask(Method method, T* object) noexcept : m_method(method), m_object(object) {}

    void Prompt(TaskPromptResult& result) override
    {
        result.action = 0;
        result.hours = 0;
    }
    void DoIt() override { (m_object->*m_method)(); }

private:
    Method m_method;
    T* m_object;
};
