#pragma once
// A stand-in for the service's IClientStatus, registered in this process's class
// table under the service's CLSID, so a report reaches it as it would reach the
// service. A test sets what each call answers and sees which calls were made.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "pelluvin/messages/PlatformDescription.h"

namespace statustest {

struct FakeStatusAnswers {
    // The connection record's fields (ConnectionValues).
    ConnectionValues connection;
    PlatformDescription client;
    ClientStatusValues status;
    std::int32_t monitorEnabled = 1;
    MonitorSettingsRecord monitor;
    // The record's third field, the word the window shows as archive-locally.
    std::int32_t monitorArchive = 0;
    TraceLogSettingsRecord trace;
    std::int32_t appProtId = 0, appProtEnabled = 0, appProtError = 0;
    std::int32_t wolProxy = 0;

    // A failure per method, by its name ("GetConnectionInfo", ...); S_OK: none.
    HRESULT Failure(const std::string& method) const;
    std::vector<std::pair<std::string, HRESULT>> failures;
};

// A connected client of a typical office PC, every setting received.
FakeStatusAnswers TypicalAnswers();
// The 340-byte connection record of the values.
ConnectionRecordBytes WriteConnectionRecord(const ConnectionValues& values);

class FakeClientStatusClass {
public:
    // Registers the class (the service's CLSID) with these answers.
    explicit FakeClientStatusClass(FakeStatusAnswers answers);
    // Revokes it.
    ~FakeClientStatusClass();
    FakeClientStatusClass(const FakeClientStatusClass&) = delete;
    FakeClientStatusClass& operator=(const FakeClientStatusClass&) = delete;

    bool Registered() const { return m_cookie != 0; }
    // The methods called so far, in order, and the objects still alive.
    std::vector<std::string> Calls() const;
    int LiveObjects() const;

    struct Shared {
        FakeStatusAnswers answers;
        mutable std::mutex mutex;
        std::vector<std::string> calls;
        int live = 0;
    };

private:
    std::shared_ptr<Shared> m_shared;
    DWORD m_cookie = 0;
};

} // namespace statustest
