#pragma once
// A piece of work that the polling-task thread runs once a minute.
#include <string>

class IPollingTask {
public:
    virtual ~IPollingTask() = default;
    virtual std::u16string GetName() = 0;
    virtual void DoPolling() = 0;
};
