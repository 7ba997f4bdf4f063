#pragma once
// Stand-ins for the service's IClientStatus (GetSessionDocStatus only) and
// IPredictiveControl, handed to the program's models through their factories.
// A test sets what they answer and sees what they were called with.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tbni/kestrovaqxtbni/TbniApplication.h"

namespace tbnitest {

struct FakeTbniState {
    // The service cannot be reached: the factories fail with this.
    HRESULT createFailure = S_OK;
    // GetSessionDocStatus.
    HRESULT docStatusFailure = S_OK;
    std::int32_t found = 0;
    std::int64_t storeSeconds = 0; // since 1970, UTC
    std::u16string folder;
    // IPredictiveControl.
    HRESULT adaptiveStatusFailure = S_OK;
    HRESULT thresholdFailure = S_OK;
    std::int32_t adaptiveStatus = 1;
    float threshold = 0.5F;
    std::int32_t presentationLeft = 0;
    // What the fakes were asked.
    std::vector<DWORD> docStatusSessions;
    std::vector<float> thresholdsWritten;
    std::vector<std::int32_t> presentationWritten;
};

class FakeTbniService {
public:
    FakeTbniService();
    TbniServices Services() const;
    // Under the fake's lock.
    template <class F>
    auto With(F&& f)
    {
        std::lock_guard lock(m_shared->mutex);
        return f(m_shared->state);
    }

    struct Shared {
        std::mutex mutex;
        FakeTbniState state;
    };

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace tbnitest
