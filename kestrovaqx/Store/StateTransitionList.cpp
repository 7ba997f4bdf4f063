#include "kestrovaqx/Store/StateTransitionList.h"

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "common/XMLIterator.h"
#include "common/XMLSerializeHelpers.h"

namespace {

constexpr std::u16string_view kSuffix = u"Transitions";
constexpr std::int32_t kKnownTypes[] = {StateTypeCPU, StateTypeDisplay, StateTypeUser, StateTypePower,
                                        StateTypeGrid};

void OpenTag(std::basic_ostream<char16_t>& out, std::u16string_view name) { out << u"<" << name << u">" << u'\n'; }
void CloseTag(std::basic_ostream<char16_t>& out, std::u16string_view name) { out << u"</" << name << u">" << u'\n'; }
void ValueLine(std::basic_ostream<char16_t>& out, std::u16string_view name, std::u16string_view value)
{
    out << u"\t<" << name << u">" << value << u"</" << name << u">" << u'\n';
}

std::u16string DateTime(const CTimeStamp& time)
{
    return XMLSerializeHelpers::EscapeXMLString(
        XMLSerializeHelpers::CreateDateTimeString(time.Seconds, time.UtcOffsetMinutes));
}

} // namespace

CStateTransitionList::CStateTransitionList(const CSystemState& first)
    : m_stateType(first.GetType()),
      m_transitions{first},
      m_lastSequence(first.GetSequenceNumber()),
      m_lastTime(first.GetTime())
{
}

bool CStateTransitionList::AcceptEvent(const CEventRecord& event)
{
    if (event.GetSequenceNumber() == m_lastSequence) return false;
    if (event.GetSequenceNumber() < m_lastSequence) ThrowSanityFailure(QX_HERE, u"Received out of sequence event");
    if (event.GetTime().Seconds < m_lastTime.Seconds) {
        ThrowSanityFailure(QX_HERE, u"Received out of time sequence event");
    }
    CSystemState candidate = m_transitions.empty()
                                 ? CSystemState(m_stateType, StateUnknown, 0, CTimeStamp())
                                 : m_transitions.back();
    candidate.SetByEvent(event);
    m_lastSequence = event.GetSequenceNumber();
    m_lastTime = event.GetTime();
    if (!m_transitions.empty() && candidate.GetState() == m_transitions.back().GetState()) return false;
    m_transitions.push_back(candidate);
    return true;
}

std::u16string CStateTransitionList::StateTypeToElementName(std::int32_t stateType)
{
    return CSystemState::SystemStateTypeToString(stateType) + std::u16string(kSuffix);
}

std::int32_t CStateTransitionList::ElementNameToStateType(std::u16string_view elementName)
{
    if (elementName.size() <= kSuffix.size() || !elementName.ends_with(kSuffix)) return StateTypeNone;
    const std::u16string_view typeText = elementName.substr(0, elementName.size() - kSuffix.size());
    for (std::int32_t type : kKnownTypes) {
        if (typeText == CSystemState::SystemStateTypeToString(type)) return type;
    }
    return StateTypeNone;
}

void CStateTransitionList::SerializeToXML(std::basic_ostream<char16_t>& out) const
{
    // Every text is made before the first character is written, so a list that
    // cannot be written leaves no half element behind.
    const std::u16string name = GetElementName();
    const std::int64_t firstSequence = m_transitions.empty() ? 0 : m_transitions.front().GetSequenceNumber();
    const std::u16string startTime = DateTime(m_transitions.empty() ? CTimeStamp() : m_transitions.front().GetTime());
    const std::u16string endTime = DateTime(m_lastTime);

    OpenTag(out, name);
    OpenTag(out, u"Header");
    ValueLine(out, u"FirstSequence", Int64ToString(firstSequence));
    ValueLine(out, u"LastSequence", Int64ToString(m_lastSequence));
    ValueLine(out, u"StartTime", startTime);
    ValueLine(out, u"EndTime", endTime);
    CloseTag(out, u"Header");
    for (const CSystemState& state : m_transitions) state.SerializeToXML(out);
    CloseTag(out, name);
    out.flush();
}

bool CStateTransitionList::DeserializeFromXML(CXMLIterator& it)
{
    if (it.GetEventKind() != CXMLIterator::BeginElement) return false;
    const std::u16string name = it.GetElementName();
    const std::int32_t stateType = ElementNameToStateType(name);
    if (stateType == StateTypeNone) return false;
    it.Next();

    // Read into a new list: this one changes only once the whole element has read.
    CStateTransitionList read(stateType);
    std::int64_t firstSequence = 0;
    CTimeStamp startTime;
    if (it.GetEventKind() == CXMLIterator::BeginElement && it.GetElementName() == u"Header") {
        it.Next();
        while (it.GetEventKind() == CXMLIterator::BeginElement) {
            const std::u16string child = it.GetElementName();
            if (child == u"FirstSequence") {
                firstSequence = it.StepAndGetInt64();
            } else if (child == u"LastSequence") {
                read.m_lastSequence = it.StepAndGetInt64();
            } else if (child == u"StartTime") {
                it.StepAndGetDateTime(startTime.Seconds, startTime.UtcOffsetMinutes);
            } else if (child == u"EndTime") {
                it.StepAndGetDateTime(read.m_lastTime.Seconds, read.m_lastTime.UtcOffsetMinutes);
            } else {
                Log(qxlog::Warn(), u"Ignoring unexpected element {0:%s}.", child);
                it.StepToNextSibling();
            }
        }
        if (it.GetEventKind() != CXMLIterator::EndElement || it.GetElementName() != u"Header") {
            ThrowSanityFailureA(QX_HERE, "The header element was not properly terminated.");
        }
        it.Next();
    }

    while (it.GetEventKind() == CXMLIterator::BeginElement && it.GetElementName() == u"Transition") {
        CSystemState state(stateType, StateUnknown, 0, CTimeStamp());
        state.DeserializeFromXML(it);
        if (state.GetSequenceNumber() < firstSequence || state.GetSequenceNumber() > read.m_lastSequence ||
            state.GetTime().Seconds < startTime.Seconds || state.GetTime().Seconds > read.m_lastTime.Seconds) {
            ThrowSanityFailureA(QX_HERE, "Invalid transition point for header range");
        }
        if (!read.m_transitions.empty() &&
            (state.GetTime().Seconds < read.m_transitions.back().GetTime().Seconds ||
             state.GetSequenceNumber() < read.m_transitions.back().GetSequenceNumber())) {
            ThrowSanityFailureA(QX_HERE, "Out of sequence transition");
        }
        read.m_transitions.push_back(state);
    }

    if (it.GetEventKind() != CXMLIterator::EndElement || it.GetElementName() != name) {
        ThrowSanityFailureA(QX_HERE, "The client state message was not properly terminated.");
    }
    it.Next();

    if (!read.m_transitions.empty()) {
        const CSystemState& first = read.m_transitions.front();
        const CSystemState& last = read.m_transitions.back();
        if (first.GetSequenceNumber() != firstSequence || first.GetTime() != startTime) {
            ThrowSanityFailureA(QX_HERE, "Invalid start point in message header");
        }
        if (read.m_lastSequence < last.GetSequenceNumber() || read.m_lastTime.Seconds < last.GetTime().Seconds) {
            ThrowSanityFailureA(QX_HERE, "Invalid end point in message header");
        }
    }
    *this = std::move(read);
    return true;
}
