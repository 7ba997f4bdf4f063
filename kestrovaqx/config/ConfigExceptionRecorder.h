#pragma once
// Where the configuration manager leaves its incident records (a configuration
// that could not be saved): the event store in the service, a recording fake in
// tests.
#include "kestrovaqx/Store/ExceptionRecord.h"

class CEventStore;

class IConfigExceptionRecorder {
public:
    // Queues the record; may raise (the manager logs that and goes on).
    virtual void SaveException(CExceptionRecord& record) = 0;

protected:
    virtual ~IConfigExceptionRecorder() = default;
};

// Hands every record to an event store (the process's one by default).
class CEventStoreExceptionRecorder final : public IConfigExceptionRecorder {
public:
    explicit CEventStoreExceptionRecorder(CEventStore* store = nullptr) noexcept : m_store(store) {}
    ~CEventStoreExceptionRecorder() override = default;
    void SaveException(CExceptionRecord& record) override;

private:
    CEventStore* m_store;
};
