#pragma once
// A named position in the event stream: the sequence number and time of the last
// event it covers and, for each kind of state it tracks, the state in force then.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrovaqx/Store/EventRecord.h"
#include "kestrovaqx/Store/SystemState.h"
#include "kestrovaqx/Store/TimeStamp.h"

enum CommitPointId : std::int32_t {
    CommitPointNone = 0,
    LastCommit = 1,
    CleanCommit = 2,
    ExceptionCommit = 3,
    StateRollupCommit = 4,
    UserStateCommit = 5,
    AllNonUserStateCommit = 6,
};

class CCommitPoint {
public:
    CCommitPoint() = default;
    explicit CCommitPoint(std::int32_t id);
    virtual ~CCommitPoint() = default;
    CCommitPoint(const CCommitPoint&) = default;
    CCommitPoint& operator=(const CCommitPoint&) = default;

    static std::u16string CommitPointToString(std::int32_t id);
    static std::int32_t StringToCommitPoint(std::u16string_view text);
    // The kinds of state a point of that id tracks, in their order.
    static std::vector<std::int32_t> TrackedStateTypes(std::int32_t id);

    // Sets the id and, for an id other than 0, keeps exactly the kinds it tracks
    // (existing values kept, missing kinds added as Unknown). An invalid id
    // raises and leaves the point unchanged.
    void SetId(std::int32_t id);
    std::int32_t GetId() const noexcept { return m_id; }

    std::vector<CSystemState> GetTrackedStates() const;
    // The listed state of that kind, or Unknown at the point's own sequence
    // number and end time.
    CSystemState GetState(std::int32_t type) const;
    // GetState's value; inline, as rollups ask it three times per stored event.
    std::int32_t GetStateValue(std::int32_t type) const noexcept
    {
        for (const CSystemState& state : m_states) {
            if (state.GetType() == type) return state.GetState();
        }
        return StateUnknown;
    }
    const std::vector<CSystemState>& GetStates() const noexcept { return m_states; }

    // Puts one state into the list; an invalid state, or one newer than the point,
    // is logged and ignored.
    void UpdateSystemState(const CSystemState& state);
    // Advances the point to one event. An older event raises and changes nothing.
    void ChangeByEvent(const CEventRecord& event);

    void Clear();
    void SanityTest() const;

    std::int64_t GetHighSequenceNumber() const noexcept { return m_highSequenceNumber; }
    void SetHighSequenceNumber(std::int64_t sequenceNumber) noexcept { m_highSequenceNumber = sequenceNumber; }
    const CTimeStamp& GetEndTime() const noexcept { return m_endTime; }
    void SetEndTime(const CTimeStamp& time) noexcept { m_endTime = time; }

private:
    std::vector<CSystemState> StatesFor(std::int32_t id) const;

    std::int32_t m_id = CommitPointNone;
    std::int64_t m_highSequenceNumber = 0;
    CTimeStamp m_endTime;
    std::vector<CSystemState> m_states;
};
