#pragma once
// The transitions of one kind of state over a range of events: each entry is the
// state as it began, with the number and time of the event that began it. The
// list travels to the server as an XML element named after its kind
// ("CPUStateTransitions"), with a header giving the range it covers.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/Store/EventRecord.h"
#include "kestrovaqx/Store/SystemState.h"
#include "kestrovaqx/Store/TimeStamp.h"

class CXMLIterator;

class CStateTransitionList {
    QX_CLASS_LOGGER("Store.CStateTransitionList")

public:
    // An empty list of that kind.
    explicit CStateTransitionList(std::int32_t stateType = StateTypeNone) noexcept : m_stateType(stateType) {}
    // A list that starts with the state as its one entry and has seen its event.
    explicit CStateTransitionList(const CSystemState& first);

    // Takes the event; true when it began a new state of the list's kind. An event
    // seen already is ignored; an older one (by number or time) raises.
    bool AcceptEvent(const CEventRecord& event);

    // "<kind text>Transitions".
    std::u16string GetElementName() const { return StateTypeToElementName(m_stateType); }
    static std::u16string StateTypeToElementName(std::int32_t stateType);
    // The kind of an element name; 0 for a name that is no transition list's.
    static std::int32_t ElementNameToStateType(std::u16string_view elementName);

    // One element per line, the stream's line ends, no declaration.
    void SerializeToXML(std::basic_ostream<char16_t>& out) const;
    // At a list's start element: reads the whole list into this one and leaves the
    // iterator after its end; false (nothing read) at any other element. A list
    // that is not well formed raises and leaves this one unchanged.
    bool DeserializeFromXML(CXMLIterator& it);

    std::int32_t GetStateType() const noexcept { return m_stateType; }
    const std::vector<CSystemState>& GetTransitions() const noexcept { return m_transitions; }
    std::int64_t GetLastSequence() const noexcept { return m_lastSequence; }
    const CTimeStamp& GetLastTime() const noexcept { return m_lastTime; }

private:
    std::int32_t m_stateType;
    std::vector<CSystemState> m_transitions;
    std::int64_t m_lastSequence = 0;
    CTimeStamp m_lastTime;
};
