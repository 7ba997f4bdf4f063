#include "kestrovaqx/Store/CommitPoint.h"

#include "common/ErrorReporting.h"

namespace {

struct PointName {
    std::int32_t id;
    const char16_t* text;
};

constexpr PointName kPointNames[] = {
    {LastCommit, u"LastCommit"},
    {CleanCommit, u"CleanCommit"},
    {ExceptionCommit, u"ExceptionCommit"},
    {StateRollupCommit, u"StateRollupCommit"},
    {UserStateCommit, u"UserStateCommit"},
    {AllNonUserStateCommit, u"AllNonUserStateCommit"},
};

} // namespace

CCommitPoint::CCommitPoint(std::int32_t id) { SetId(id); }

std::u16string CCommitPoint::CommitPointToString(std::int32_t id)
{
    for (const auto& entry : kPointNames) {
        if (entry.id == id) return entry.text;
    }
    ThrowSanityFailure(QX_HERE, u"Unexpected commit point.");
}

std::int32_t CCommitPoint::StringToCommitPoint(std::u16string_view text)
{
    for (const auto& entry : kPointNames) {
        if (text == entry.text) return entry.id;
    }
    ThrowSanityFailure(QX_HERE, u"Unexpected commit point.");
}

std::vector<std::int32_t> CCommitPoint::TrackedStateTypes(std::int32_t id)
{
    switch (id) {
    case LastCommit: return {StateTypeCPU, StateTypeUser, StateTypeDisplay, StateTypeGrid, StateTypePower};
    case CleanCommit:
    case ExceptionCommit: return {};
    case StateRollupCommit: return {StateTypeCPU, StateTypeDisplay, StateTypeUser};
    case UserStateCommit: return {StateTypeUser};
    case AllNonUserStateCommit: return {StateTypeCPU, StateTypeDisplay, StateTypeGrid, StateTypePower};
    default: ThrowSanityFailure(QX_HERE, u"Invalid commit point");
    }
}

std::vector<CSystemState> CCommitPoint::StatesFor(std::int32_t id) const
{
    std::vector<CSystemState> states;
    for (std::int32_t type : TrackedStateTypes(id)) states.push_back(GetState(type));
    return states;
}

void CCommitPoint::SetId(std::int32_t id)
{
    if (id == CommitPointNone) {
        m_id = id;
        return;
    }
    std::vector<CSystemState> states = StatesFor(id);
    m_id = id;
    m_states = std::move(states);
}

std::vector<CSystemState> CCommitPoint::GetTrackedStates() const { return StatesFor(m_id); }

CSystemState CCommitPoint::GetState(std::int32_t type) const
{
    for (const CSystemState& state : m_states) {
        if (state.GetType() == type) return state;
    }
    return CSystemState(type, StateUnknown, m_highSequenceNumber, m_endTime);
}

void CCommitPoint::UpdateSystemState(const CSystemState& state)
{
    try {
        if (!state.IsValid()) ThrowSanityFailure(QX_HERE, u"The input state is invalid.");
        if (state.GetSequenceNumber() > m_highSequenceNumber) {
            ThrowSanityFailure(
                QX_HERE,
                u"The state's sequence number of {0:%I64i} is > than the commit point high sequence number of {1:%I64i}",
                state.GetSequenceNumber(), m_highSequenceNumber);
        }
        if (state.GetTime().Seconds > m_endTime.Seconds) {
            ThrowSanityFailure(QX_HERE, u"The state's time of {0:%I64i} is > than the commit point end time of {1:%I64i}",
                               state.GetTime().Seconds, m_endTime.Seconds);
        }
    } catch (const CQuorlanException&) {
        return; // already logged; the caller's point stays as it was
    }
    for (CSystemState& listed : m_states) {
        if (listed.GetType() == state.GetType()) {
            listed = state;
            return;
        }
    }
    m_states.push_back(state);
}

void CCommitPoint::ChangeByEvent(const CEventRecord& event)
{
    if (event.GetSequenceNumber() < m_highSequenceNumber) {
        ThrowSanityFailure(QX_HERE, u"The sequence numbers are out of order");
    }
    if (event.GetSequenceNumber() == m_highSequenceNumber) return;
    // Every state is asked first, so that a refusal leaves the point whole; a walk
    // calls this once per stored event, and this way copies nothing.
    for (const CSystemState& state : m_states) state.CheckEvent(event);
    for (CSystemState& state : m_states) state.SetByEvent(event);
    m_highSequenceNumber = event.GetSequenceNumber();
    m_endTime = event.GetTime();
}

void CCommitPoint::Clear()
{
    m_states.clear();
    m_id = CommitPointNone;
    m_highSequenceNumber = 0;
    m_endTime = CTimeStamp();
}

void CCommitPoint::SanityTest() const
{
    bool sound = m_id >= LastCommit && m_id <= AllNonUserStateCommit && m_endTime.Seconds != 0 &&
                 m_highSequenceNumber > 0;
    for (const CSystemState& state : m_states) sound = sound && state.IsValid();
    if (!sound) ThrowSanityFailure(QX_HERE, u"Invalid commit point");
}
