#include "kestrovaqx/Store/StateTransitionVisitor.h"

void CStateTransitionVisitor::Begin(CCommitPoint point)
{
    std::vector<CStateTransitionList> lists;
    for (const CSystemState& state : point.GetTrackedStates()) {
        if (state.GetSequenceNumber() > 0) {
            lists.emplace_back(state);
        } else {
            lists.emplace_back(state.GetType());
        }
    }
    m_point = std::move(point);
    m_lists = std::move(lists);
}

std::int32_t CStateTransitionVisitor::GetTransitionCount() const noexcept
{
    std::size_t count = 0;
    for (const CStateTransitionList& list : m_lists) count += list.GetTransitions().size();
    return static_cast<std::int32_t>(count);
}

void CStateTransitionVisitor::Accept(const CEventRecord& event)
{
    m_point.ChangeByEvent(event);
    for (CStateTransitionList& list : m_lists) list.AcceptEvent(event);
}

void CStateTransitionVisitor::VisitEmptyRange(const CCommitPoint&, const CEventRecord& event, const CCommitPoint&)
{
    Accept(event);
}

void CStateTransitionVisitor::VisitFirstEvent(const CCommitPoint&, const CEventRecord& event, const CEventRecord&)
{
    Accept(event);
}

void CStateTransitionVisitor::VisitEvent(const CCommitPoint&, const CEventRecord& event, const CEventRecord&)
{
    Accept(event);
}

void CStateTransitionVisitor::VisitEnd(const CCommitPoint&, const CEventRecord& event) { Accept(event); }
