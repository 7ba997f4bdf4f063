#pragma once
// Collects, over a range of events, the transitions of every kind of state that
// its commit point tracks: one CStateTransitionList per kind, in the point's order.
#include <cstdint>
#include <vector>

#include "kestrovaqx/Store/EventVisitor.h"
#include "kestrovaqx/Store/StateTransitionList.h"

class CStateTransitionVisitor : public IEventVisitor {
public:
    CStateTransitionVisitor() = default;
    ~CStateTransitionVisitor() override = default;

    // Starts over from the point: one list per tracked kind, holding the point's
    // state of that kind when that state was ever set by an event (number above
    // 0), else empty. A point without a valid id raises.
    void Begin(CCommitPoint point);
    // The entries of all lists together (each list's first entry included).
    std::int32_t GetTransitionCount() const noexcept;
    CCommitPoint GetCommitPoint() const { return m_point; }
    const std::vector<CStateTransitionList>& GetTransitionLists() const noexcept { return m_lists; }

    void VisitEmptyRange(const CCommitPoint& start, const CEventRecord& event, const CCommitPoint& end) override;
    void VisitFirstEvent(const CCommitPoint& start, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEnd(const CCommitPoint& running, const CEventRecord& event) override;

private:
    void Accept(const CEventRecord& event);

    CCommitPoint m_point;
    std::vector<CStateTransitionList> m_lists;
};
