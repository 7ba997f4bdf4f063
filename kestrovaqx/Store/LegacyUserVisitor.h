#pragma once
// Turns the user state (active, idle, unknown) over a range of events into
// version-4 user-activity spans. A derived class receives each finished span with
// the commit point up to which it counts.
#include <cstdint>

#include "kestrovaqx/Store/EventVisitor.h"
#include "kestrovaqx/Store/Version4Records.h"

class CLegacyUserVisitor : public IEventVisitor {
public:
    CLegacyUserVisitor() = default;
    ~CLegacyUserVisitor() override = default;

    void VisitEmptyRange(const CCommitPoint& start, const CEventRecord& event, const CCommitPoint& end) override;
    void VisitFirstEvent(const CCommitPoint& start, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEnd(const CCommitPoint& running, const CEventRecord& event) override;

    // A span of the last user state from start to end (seconds since 1970 UTC);
    // a span of length 0 gives no record.
    void AddRecord(std::int64_t start, std::int64_t end, const CCommitPoint& point);

    virtual void OnUserRecord(const Version4UserRecord& record, const CCommitPoint& point) = 0;

private:
    static std::int32_t UserState(const CCommitPoint& point) { return point.GetStateValue(StateTypeUser); }

    std::int64_t m_lastChangeTime = 0;
    std::int32_t m_lastUserState = StateUnknown;
};
