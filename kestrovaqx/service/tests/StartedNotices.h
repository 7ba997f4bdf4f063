#pragma once
// Service notices for tests that host the service module in process: they only
// say when start-up ran, so a test can wait for it.
#include <future>

#include "kestrovaqx/service/ServiceModule.h"

namespace testsupport {

class StartedNotices final : public IServiceNotices {
public:
    HRESULT Startup() override
    {
        started.set_value();
        return S_OK;
    }
    void Shutdown() override {}
    void OnShutdown() override {}
    void OnWake() override {}
    void OnSleep() override {}
    void ProcessPowerBroadcast(DWORD, void*) override {}
    void OnDisplayStateChange(std::int32_t) override {}
    std::promise<void> started;
};

} // namespace testsupport
