#include "kestrovaqx/Store/SystemState.h"

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "common/XMLIterator.h"
#include "common/XMLSerializeHelpers.h"

namespace {

struct NamedValue {
    std::int32_t value;
    const char16_t* text;
};

constexpr NamedValue kTypeNames[] = {
    {StateTypeCPU, u"CPUState"},     {StateTypeDisplay, u"DisplayState"}, {StateTypeUser, u"UserState"},
    {StateTypePower, u"PowerState"}, {StateTypeGrid, u"GridState"},
};

constexpr NamedValue kStateNames[] = {
    {StateUnknown, u"Unknown"},
    {StateOff, u"Off"},
    {StateSuspend, u"Suspend"},
    {StateHibernate, u"Hibernate"},
    {StateOn, u"On"},
    {StateUserActive, u"UserActive"},
    {StateUserIdle, u"UserIdle"},
    {StatePowerAdapterCharged, u"PowerAdapterCharged"},
    {StatePowerAdapterCharging, u"PowerAdapterCharging"},
    {StatePowerAdapterNoBattery, u"PowerAdapterNoBattery"},
    {StateBattery, u"Battery"},
};

} // namespace

std::u16string CSystemState::SystemStateTypeToString(std::int32_t type)
{
    for (const auto& entry : kTypeNames) {
        if (entry.value == type) return entry.text;
    }
    ThrowSanityFailure(QX_HERE, u"Unexpected state type.");
}

std::int32_t CSystemState::StringToSystemStateType(std::u16string_view text)
{
    for (const auto& entry : kTypeNames) {
        if (text == entry.text) return entry.value;
    }
    ThrowSanityFailure(QX_HERE, u"Unexpected state type.");
}

std::u16string CSystemState::SystemStateToString(std::int32_t state)
{
    for (const auto& entry : kStateNames) {
        if (entry.value == state) return entry.text;
    }
    ThrowSanityFailure(QX_HERE, u"Unexpected state.");
}

std::int32_t CSystemState::StringToSystemState(std::u16string_view text)
{
    for (const auto& entry : kStateNames) {
        if (text == entry.text) return entry.value;
    }
    ThrowSanityFailure(QX_HERE, u"Unexpected state.");
}

bool CSystemState::IsValid() const noexcept
{
    switch (m_state) {
    case StateUnknown: return m_type >= StateTypeCPU && m_type <= StateTypeGrid;
    case StateOff:
    case StateOn: return m_type == StateTypeCPU || m_type == StateTypeDisplay || m_type == StateTypeGrid;
    case StateSuspend:
    case StateHibernate: return m_type == StateTypeCPU;
    case StateUserActive:
    case StateUserIdle: return m_type == StateTypeUser;
    case StatePowerAdapterCharged:
    case StatePowerAdapterCharging:
    case StatePowerAdapterNoBattery:
    case StateBattery: return m_type == StateTypePower;
    default: return false;
    }
}

void CSystemState::SanityTest() const
{
    if (!IsValid()) ThrowSanityFailure(QX_HERE, u"Invalid system state");
}

std::int32_t CSystemState::ValueAfterEvent(std::int32_t type, std::int32_t current, std::int32_t eventType,
                                           std::int32_t eventCause) noexcept
{
    // Per event: the value of each kind it sets, in the order CPU, Display, User;
    // Power and Grid follow below. kKeep leaves a kind as it is.
    constexpr std::int32_t kKeep = -1;
    auto pick = [&](std::int32_t cpu, std::int32_t display, std::int32_t user, std::int32_t power,
                    std::int32_t grid) noexcept {
        std::int32_t chosen = kKeep;
        switch (type) {
        case StateTypeCPU: chosen = cpu; break;
        case StateTypeDisplay: chosen = display; break;
        case StateTypeUser: chosen = user; break;
        case StateTypePower: chosen = power; break;
        case StateTypeGrid: chosen = grid; break;
        default: break;
        }
        return chosen == kKeep ? current : chosen;
    };
    const bool shutdown = eventCause == CauseMachineShutdown;
    switch (eventType) {
    case EventStorageStarted: return pick(StateOn, StateUnknown, StateUserIdle, StateUnknown, StateUnknown);
    case EventStorageStopped:
        return shutdown ? pick(StateOff, StateOff, StateUserIdle, StateUnknown, StateUnknown)
                        : pick(StateUnknown, StateUnknown, StateUnknown, StateUnknown, StateUnknown);
    case EventPowerOn: return pick(StateOn, StateOn, StateUnknown, StateUnknown, StateUnknown);
    case EventPowerOff: return pick(StateOff, StateOff, StateUserIdle, StateUnknown, StateUnknown);
    case EventSuspend: return pick(StateSuspend, StateOff, StateUserIdle, StateUnknown, StateUnknown);
    case EventHibernate: return pick(StateHibernate, StateOff, StateUserIdle, StateUnknown, StateUnknown);
    case EventResume:
        return eventCause == CauseUserWake ? pick(StateOn, StateOn, StateUserActive, kKeep, kKeep)
                                           : pick(StateOn, kKeep, kKeep, kKeep, kKeep);
    case EventUserActive: return pick(kKeep, StateOn, StateUserActive, kKeep, kKeep);
    case EventUserIdle: return pick(kKeep, kKeep, StateUserIdle, kKeep, kKeep);
    case EventDisplayOn: return pick(kKeep, StateOn, kKeep, kKeep, kKeep);
    case EventDisplayOff: return pick(kKeep, StateOff, kKeep, kKeep, kKeep);
    case EventACCharged: return pick(kKeep, kKeep, kKeep, StatePowerAdapterCharged, kKeep);
    case EventACCharging: return pick(kKeep, kKeep, kKeep, StatePowerAdapterCharging, kKeep);
    case EventACNoBattery: return pick(kKeep, kKeep, kKeep, StatePowerAdapterNoBattery, kKeep);
    case EventOnBattery: return pick(kKeep, kKeep, kKeep, StateBattery, kKeep);
    case EventPowerSourceUnknown: return pick(kKeep, kKeep, kKeep, StateUnknown, kKeep);
    case EventGridOn: return pick(kKeep, kKeep, kKeep, kKeep, StateOn);
    case EventGridOff: return pick(kKeep, kKeep, kKeep, kKeep, StateOff);
    case EventGridUnknown: return pick(kKeep, kKeep, kKeep, kKeep, StateUnknown);
    default: return current;
    }
}

// Out of line: CheckEvent runs for every state at every event of a walk.
void CSystemState::RefuseEvent() const
{
    if (m_type == StateTypeNone) ThrowSanityFailure(QX_HERE, u"Invalid state type for event");
    ThrowSanityFailure(QX_HERE, u"Out of sequence event.");
}

void CSystemState::SerializeToXML(std::basic_ostream<char16_t>& out) const
{
    using namespace XMLSerializeHelpers;
    // Every text is made before the first character is written, so a state that
    // cannot be written leaves no half element behind. An unset offset is
    // written as UTC.
    const std::u16string stateText = EscapeXMLString(SystemStateToString(m_state));
    const std::u16string timeText = EscapeXMLString(CreateDateTimeString(m_time.Seconds, m_time.UtcOffsetMinutes));
    out << u"<Transition>" << u'\n';
    out << u"\t<SequenceNumber>" << Int64ToString(m_sequenceNumber) << u"</SequenceNumber>" << u'\n';
    out << u"\t<Time>" << timeText << u"</Time>" << u'\n';
    out << u"\t<PowerState>" << stateText << u"</PowerState>" << u'\n';
    out << u"</Transition>" << u'\n';
    out.flush();
}

bool CSystemState::DeserializeFromXML(CXMLIterator& it)
{
    if (it.GetEventKind() != CXMLIterator::BeginElement || it.GetElementName() != u"Transition") return false;
    // Read into a copy: the state changes only once the whole element has read.
    CSystemState read(*this);
    it.Next();
    while (it.GetEventKind() == CXMLIterator::BeginElement) {
        const std::u16string name = it.GetElementName();
        if (name == u"SequenceNumber") {
            read.m_sequenceNumber = it.StepAndGetInt64();
        } else if (name == u"Time") {
            it.StepAndGetDateTime(read.m_time.Seconds, read.m_time.UtcOffsetMinutes);
        } else if (name == u"PowerState") {
            read.m_state = StringToSystemState(it.StepAndGetString());
        } else {
            LogGlobal(qxlog::Warn(), u"Ignoring unexpected element {0:%s}.", name);
            it.StepToNextSibling();
        }
    }
    read.SanityTest();
    if (it.GetEventKind() != CXMLIterator::EndElement || it.GetElementName() != u"Transition") {
        ThrowSanityFailure(QX_HERE, u"The transition element was not properly terminated.");
    }
    it.Next();
    *this = read;
    return true;
}
