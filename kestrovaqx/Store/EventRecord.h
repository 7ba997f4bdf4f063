#pragma once
// One numbered monitoring event: a row of monitor_event.
#include <cstdint>

#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/Store/TimeStamp.h"

class CEventRecord {
public:
    // Time 0 (offset not set), sequence -1, type -1, cause 20000.
    CEventRecord() = default;
    CEventRecord(std::int32_t eventType, std::int32_t eventCause, const CTimeStamp& time) noexcept
        : m_time(time), m_eventType(eventType), m_eventCause(eventCause)
    {
    }
    // Records are handed around by base pointer, so deleting one must reach the
    // derived part.
    virtual ~CEventRecord() = default;
    CEventRecord(const CEventRecord&) = default;
    CEventRecord& operator=(const CEventRecord&) = default;

    virtual void Clear();
    // Raises a sanity failure for a record without type, sequence number or time.
    virtual void SanityTest();

    const CTimeStamp& GetTime() const noexcept { return m_time; }
    void SetTime(const CTimeStamp& time) noexcept { m_time = time; }
    std::int64_t GetSequenceNumber() const noexcept { return m_sequenceNumber; }
    void SetSequenceNumber(std::int64_t sequenceNumber) noexcept { m_sequenceNumber = sequenceNumber; }
    std::int32_t GetEventType() const noexcept { return m_eventType; }
    void SetEventType(std::int32_t eventType) noexcept { m_eventType = eventType; }
    std::int32_t GetEventCause() const noexcept { return m_eventCause; }
    void SetEventCause(std::int32_t eventCause) noexcept { m_eventCause = eventCause; }

private:
    CTimeStamp m_time;
    std::int64_t m_sequenceNumber = -1;
    std::int32_t m_eventType = EventNotSpecified;
    std::int32_t m_eventCause = CauseNone;
};
