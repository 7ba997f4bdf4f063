#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/CommitPoint.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"

using storetest::SanityText;
using testsupport::ScopedLogCapture;

namespace {

std::vector<std::int32_t> Kinds(const std::vector<CSystemState>& states)
{
    std::vector<std::int32_t> kinds;
    for (const auto& s : states) kinds.push_back(s.GetType());
    return kinds;
}

CEventRecord Event(std::int32_t type, std::int64_t sequence, std::int64_t seconds)
{
    CEventRecord event(type, CauseNone, CTimeStamp(seconds, 60));
    event.SetSequenceNumber(sequence);
    return event;
}

// A LastCommit point at sequence 40, end time 1000, with every kind set.
CCommitPoint Advanced()
{
    CCommitPoint point(LastCommit);
    point.SetHighSequenceNumber(40);
    point.SetEndTime(CTimeStamp(1000, 0));
    point.UpdateSystemState(CSystemState(StateTypeCPU, StateOn, 30, CTimeStamp(900, 0)));
    point.UpdateSystemState(CSystemState(StateTypeDisplay, StateOff, 31, CTimeStamp(910, 0)));
    point.UpdateSystemState(CSystemState(StateTypeUser, StateUserIdle, 32, CTimeStamp(920, 0)));
    point.UpdateSystemState(CSystemState(StateTypeGrid, StateOn, 33, CTimeStamp(930, 0)));
    point.UpdateSystemState(CSystemState(StateTypePower, StateBattery, 34, CTimeStamp(940, 0)));
    return point;
}

} // namespace

TEST(CommitPoint, IdsTrackTheirKinds)
{
    const std::map<std::int32_t, std::pair<std::u16string, std::vector<std::int32_t>>> table = {
        {1, {u"LastCommit", {1, 3, 2, 5, 4}}},
        {2, {u"CleanCommit", {}}},
        {3, {u"ExceptionCommit", {}}},
        {4, {u"StateRollupCommit", {1, 2, 3}}},
        {5, {u"UserStateCommit", {3}}},
        {6, {u"AllNonUserStateCommit", {1, 2, 5, 4}}},
    };
    for (const auto& [id, entry] : table) {
        const auto& [text, kinds] = entry;
        EXPECT_EQ(CCommitPoint::CommitPointToString(id), text);
        EXPECT_EQ(CCommitPoint::StringToCommitPoint(text), id);
        const CCommitPoint point(id);
        EXPECT_EQ(point.GetId(), id);
        EXPECT_EQ(Kinds(point.GetStates()), kinds) << id;
        EXPECT_EQ(Kinds(point.GetTrackedStates()), kinds) << id;
        for (const auto& state : point.GetStates()) {
            EXPECT_EQ(state.GetState(), StateUnknown);
            EXPECT_EQ(state.GetSequenceNumber(), 0);
        }
    }
    EXPECT_TRUE(CCommitPoint(0).GetStates().empty());
    EXPECT_EQ(SanityText([] { CCommitPoint::CommitPointToString(7); }), "Unexpected commit point.");
    EXPECT_EQ(SanityText([] { CCommitPoint::StringToCommitPoint(u"lastcommit"); }), "Unexpected commit point.");
    EXPECT_EQ(SanityText([] { CCommitPoint point(7); }), "Invalid commit point");
    EXPECT_EQ(SanityText([] { CCommitPoint().GetTrackedStates(); }), "Invalid commit point");
}

TEST(CommitPoint, SetIdKeepsOnlyTrackedKinds)
{
    CCommitPoint point = Advanced();
    point.SetId(StateRollupCommit);
    ASSERT_EQ(Kinds(point.GetStates()), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(point.GetStates()[0], CSystemState(StateTypeCPU, StateOn, 30, CTimeStamp(900, 0)));
    EXPECT_EQ(point.GetStates()[1].GetState(), StateOff);
    EXPECT_EQ(point.GetStates()[2].GetState(), StateUserIdle);

    point.SetId(CommitPointNone);
    EXPECT_EQ(point.GetStates().size(), 3u) << "id 0 leaves the list alone";

    const CCommitPoint before = Advanced();
    CCommitPoint refused = before;
    EXPECT_EQ(SanityText([&] { refused.SetId(9); }), "Invalid commit point");
    EXPECT_EQ(refused.GetId(), LastCommit);
    EXPECT_EQ(refused.GetStates().size(), 5u);

    // Kinds that were missing come back as Unknown at the point's own stamp.
    CCommitPoint user(UserStateCommit);
    user.SetHighSequenceNumber(40);
    user.SetEndTime(CTimeStamp(1000, 0));
    user.SetId(AllNonUserStateCommit);
    EXPECT_EQ(Kinds(user.GetStates()), (std::vector<std::int32_t>{1, 2, 5, 4}));
    EXPECT_EQ(user.GetStates()[2], CSystemState(StateTypeGrid, StateUnknown, 40, CTimeStamp(1000, 0)));
}

TEST(CommitPoint, GetStateOfAnUnlistedKind)
{
    CCommitPoint point(UserStateCommit);
    point.SetHighSequenceNumber(40);
    point.SetEndTime(CTimeStamp(1000, 0));
    EXPECT_EQ(point.GetState(StateTypeGrid), CSystemState(StateTypeGrid, StateUnknown, 40, CTimeStamp(1000, 0)));
    EXPECT_EQ(Advanced().GetStateValue(StateTypePower), StateBattery);
}

TEST(CommitPoint, ChangeByEventAdvancesInOrderOnly)
{
    CCommitPoint point = Advanced();
    point.ChangeByEvent(Event(EventSuspend, 41, 1100));
    EXPECT_EQ(point.GetHighSequenceNumber(), 41);
    EXPECT_EQ(point.GetEndTime(), CTimeStamp(1100, 60));
    EXPECT_EQ(point.GetState(StateTypeCPU), CSystemState(StateTypeCPU, StateSuspend, 41, CTimeStamp(1100, 60)));
    EXPECT_EQ(point.GetState(StateTypeDisplay).GetSequenceNumber(), 31) << "Display was Off already";
    EXPECT_EQ(point.GetStateValue(StateTypeGrid), StateUnknown);

    const CCommitPoint copy = point;
    point.ChangeByEvent(Event(EventResume, 41, 1200));
    EXPECT_EQ(point.GetEndTime(), copy.GetEndTime()) << "the point already covers that event";
    EXPECT_EQ(point.GetStateValue(StateTypeCPU), StateSuspend);

    EXPECT_EQ(SanityText([&] { point.ChangeByEvent(Event(EventResume, 40, 1200)); }),
              "The sequence numbers are out of order");
    EXPECT_EQ(point.GetHighSequenceNumber(), 41);
    EXPECT_EQ(point.GetStates(), copy.GetStates());
}

TEST(CommitPoint, UpdateSystemStateLogsAndIgnoresBadStates)
{
    struct Case {
        CSystemState state;
        std::string logged;
    };
    const std::vector<Case> refused = {
        {CSystemState(StateTypeDisplay, StateBattery, 10, CTimeStamp(500, 0)), "The input state is invalid."},
        {CSystemState(StateTypeDisplay, StateOn, 41, CTimeStamp(500, 0)),
         "The state's sequence number of 41 is > than the commit point high sequence number of 40"},
        {CSystemState(StateTypeDisplay, StateOn, 40, CTimeStamp(1001, 0)),
         "The state's time of 1001 is > than the commit point end time of 1000"},
    };
    for (const Case& c : refused) {
        ScopedLogCapture capture("KestrovaGlobal");
        CCommitPoint point = Advanced();
        EXPECT_NO_THROW(point.UpdateSystemState(c.state));
        EXPECT_EQ(point.GetStates(), Advanced().GetStates());
        EXPECT_TRUE(capture->Contains("Failed sanity test \"" + c.logged + "\"")) << c.logged;
    }

    CCommitPoint point(StateRollupCommit);
    point.SetHighSequenceNumber(40);
    point.SetEndTime(CTimeStamp(1000, 0));
    point.UpdateSystemState(CSystemState(StateTypeDisplay, StateOn, 40, CTimeStamp(1000, 0)));
    point.UpdateSystemState(CSystemState(StateTypeGrid, StateOff, 12, CTimeStamp(10, 0)));
    EXPECT_EQ(Kinds(point.GetStates()), (std::vector<std::int32_t>{1, 2, 3, 5}));
    EXPECT_EQ(point.GetStates()[1], CSystemState(StateTypeDisplay, StateOn, 40, CTimeStamp(1000, 0)));
}

TEST(CommitPoint, SanityTestAndClear)
{
    CCommitPoint point(LastCommit);
    point.SetHighSequenceNumber(5);
    EXPECT_EQ(SanityText([&] { point.SanityTest(); }), "Invalid commit point");
    point.SetEndTime(CTimeStamp(1000, 0));
    EXPECT_NO_THROW(point.SanityTest());
    point.SetHighSequenceNumber(0);
    EXPECT_EQ(SanityText([&] { point.SanityTest(); }), "Invalid commit point");

    CCommitPoint cleared = Advanced();
    cleared.Clear();
    EXPECT_EQ(cleared.GetId(), CommitPointNone);
    EXPECT_TRUE(cleared.GetStates().empty());
    EXPECT_EQ(cleared.GetHighSequenceNumber(), 0);
    EXPECT_EQ(cleared.GetEndTime(), CTimeStamp());
    cleared.SetHighSequenceNumber(5);
    cleared.SetEndTime(CTimeStamp(1000, 0));
    EXPECT_EQ(SanityText([&] { cleared.SanityTest(); }), "Invalid commit point") << "a point without id";
}
