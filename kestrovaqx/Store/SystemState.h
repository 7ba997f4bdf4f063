#pragma once
// One kind of system state (CPU, display, user, power source, mains) as it stood
// after a given event, and the one rule by which an event moves it.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "kestrovaqx/Store/EventRecord.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/Store/TimeStamp.h"

class CXMLIterator;

class CSystemState {
public:
    CSystemState() = default;
    CSystemState(std::int32_t type, std::int32_t state, std::int64_t sequenceNumber, const CTimeStamp& time) noexcept
        : m_type(type), m_state(state), m_sequenceNumber(sequenceNumber), m_time(time)
    {
    }
    virtual ~CSystemState() = default;
    CSystemState(const CSystemState&) = default;
    CSystemState& operator=(const CSystemState&) = default;

    // Whether the value is one that the kind can take.
    virtual bool IsValid() const noexcept;
    // IsValid, or the sanity failure "Invalid system state".
    virtual void SanityTest() const;

    // Applies one event; true when the state took the event's sequence number and
    // time. Raises (and changes nothing) for a state without kind or an event
    // older than the state.
    bool SetByEvent(const CEventRecord& event)
    {
        CheckEvent(event);
        const std::int32_t next = ValueAfterEvent(m_type, m_state, event.GetEventType(), event.GetEventCause());
        // A state never stamped takes the stamp of the first event, even unchanged.
        if (next == m_state && m_sequenceNumber != 0) return false;
        m_state = next;
        m_sequenceNumber = event.GetSequenceNumber();
        m_time = event.GetTime();
        return true;
    }
    // Raises what SetByEvent raises for an event it refuses; nothing otherwise.
    void CheckEvent(const CEventRecord& event) const
    {
        if (m_type == StateTypeNone || event.GetSequenceNumber() < m_sequenceNumber) RefuseEvent();
    }

    // One "Transition" element, one element per line.
    void SerializeToXML(std::basic_ostream<char16_t>& out) const;
    // At a "Transition" start element: reads one state of the kind this one
    // already has and leaves the iterator after the element's end; false (nothing
    // read) anywhere else. A malformed element raises and changes nothing.
    bool DeserializeFromXML(CXMLIterator& it);

    static std::u16string SystemStateTypeToString(std::int32_t type);
    static std::int32_t StringToSystemStateType(std::u16string_view text);
    static std::u16string SystemStateToString(std::int32_t state);
    static std::int32_t StringToSystemState(std::u16string_view text);
    // The value an event gives a state of that kind (the current one when the
    // event leaves that kind alone).
    static std::int32_t ValueAfterEvent(std::int32_t type, std::int32_t current, std::int32_t eventType,
                                        std::int32_t eventCause) noexcept;

    std::int32_t GetType() const noexcept { return m_type; }
    void SetType(std::int32_t type) noexcept { m_type = type; }
    std::int32_t GetState() const noexcept { return m_state; }
    void SetState(std::int32_t state) noexcept { m_state = state; }
    std::int64_t GetSequenceNumber() const noexcept { return m_sequenceNumber; }
    void SetSequenceNumber(std::int64_t sequenceNumber) noexcept { m_sequenceNumber = sequenceNumber; }
    const CTimeStamp& GetTime() const noexcept { return m_time; }
    void SetTime(const CTimeStamp& time) noexcept { m_time = time; }

    friend bool operator==(const CSystemState& a, const CSystemState& b) noexcept
    {
        return a.m_type == b.m_type && a.m_state == b.m_state && a.m_sequenceNumber == b.m_sequenceNumber &&
               a.m_time == b.m_time;
    }

private:
    [[noreturn]] void RefuseEvent() const;

    std::int32_t m_type = StateTypeNone;
    std::int32_t m_state = StateUnknown;
    std::int64_t m_sequenceNumber = 0;
    CTimeStamp m_time;
};
