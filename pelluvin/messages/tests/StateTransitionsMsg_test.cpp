#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/StateTransitionList.h"
#include "kestrovaqx/Store/SystemState.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/StateTransitionsMsg.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

namespace {

const CTimeStamp kAt(1235920830, 60); // 2009-03-01 16:20:30 +01:00

CStateTransitionList CpuOn() { return CStateTransitionList(CSystemState(StateTypeCPU, StateOn, 5, kAt)); }
CStateTransitionList UserIdle() { return CStateTransitionList(CSystemState(StateTypeUser, StateUserIdle, 7, kAt)); }

std::u16string ListText(std::u16string_view kind, int sequence, std::u16string_view state)
{
    const std::u16string n = sequence == 5 ? u"5" : u"7";
    const std::u16string time = u"2009-03-01T16:20:30+01:00";
    std::u16string text;
    text += u"<" + std::u16string(kind) + u"Transitions>\n<Header>\n";
    text += u"\t<FirstSequence>" + n + u"</FirstSequence>\n\t<LastSequence>" + n + u"</LastSequence>\n";
    text += u"\t<StartTime>" + time + u"</StartTime>\n\t<EndTime>" + time + u"</EndTime>\n</Header>\n";
    text += u"<Transition>\n\t<SequenceNumber>" + n + u"</SequenceNumber>\n\t<Time>" + time + u"</Time>\n";
    text += u"\t<PowerState>" + std::u16string(state) + u"</PowerState>\n</Transition>\n";
    text += u"</" + std::u16string(kind) + u"Transitions>\n";
    return text;
}

void ExpectSameLists(const std::vector<CStateTransitionList>& read, const std::vector<CStateTransitionList>& sent)
{
    ASSERT_EQ(read.size(), sent.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].GetStateType(), sent[i].GetStateType());
        EXPECT_EQ(read[i].GetTransitions(), sent[i].GetTransitions());
        EXPECT_EQ(read[i].GetLastSequence(), sent[i].GetLastSequence());
        EXPECT_EQ(read[i].GetLastTime(), sent[i].GetLastTime());
    }
}

// The factory's message of type 49 after reading the body of one holding `text`.
std::unique_ptr<CClientStateTransitionsMsg> Received(std::u16string_view text)
{
    CClientStateTransitionsMsg sent;
    sent.SetText(text);
    std::unique_ptr<CSMsg> message = CMessageFactory().CreateMsg(49);
    Read(*message, Serialized(sent));
    return std::unique_ptr<CClientStateTransitionsMsg>(dynamic_cast<CClientStateTransitionsMsg*>(message.release()));
}

} // namespace

TEST(StateTransitionsMsg, ListsTravelInsideTheRootElement)
{
    CClientStateTransitionsMsg sent;
    sent.AddList(CpuOn());
    sent.AddList(UserIdle());
    const std::u16string golden =
        u"<ClientStateMsg>\n" + ListText(u"CPUState", 5, u"On") + ListText(u"UserState", 7, u"UserIdle") + u"</ClientStateMsg>\n";
    EXPECT_EQ(sent.GetText(), golden);

    auto received = Received(golden);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->GetLists().empty());
    received->DeserializeXML();
    ExpectSameLists(received->GetLists(), sent.GetLists());
    EXPECT_EQ(Serialized(*received), Serialized(sent));

    sent.ClearLists();
    sent.SerializeXML();
    EXPECT_EQ(sent.GetText(), u"<ClientStateMsg>\n</ClientStateMsg>\n");
}

TEST(StateTransitionsMsg, ReadsWhatItKnowsAndSkipsTheRest)
{
    // Another root: no lists, and those read before are gone.
    CClientStateTransitionsMsg other;
    other.AddList(CpuOn());
    other.SetText(u"<StateMsg>\n" + ListText(u"CPUState", 5, u"On") + u"</StateMsg>\n");
    other.DeserializeXML();
    EXPECT_TRUE(other.GetLists().empty());

    testsupport::ScopedLogCapture capture;
    auto mixed = Received(u"<ClientStateMsg>\n" + ListText(u"CPUState", 5, u"On") +
                          u"<FanStateTransitions><Header/><Transition/></FanStateTransitions>\n" +
                          ListText(u"UserState", 7, u"UserIdle") + u"</ClientStateMsg>\n");
    mixed->DeserializeXML();
    ExpectSameLists(mixed->GetLists(), {CpuOn(), UserIdle()});
    EXPECT_TRUE(capture->Contains("Unexpected state type."));
    EXPECT_TRUE(capture->Contains("Ignoring unexpected element FanStateTransitions."));
}

TEST(StateTransitionsMsg, AMalformedListLeavesNoLists)
{
    std::u16string unterminated = ListText(u"UserState", 7, u"UserIdle");
    unterminated.insert(unterminated.rfind(u"</UserStateTransitions>"), u"<Extra/>\n");
    auto received = Received(u"<ClientStateMsg>\n" + ListText(u"CPUState", 5, u"On") + unterminated + u"</ClientStateMsg>\n");
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(SanityFailure([&] { received->DeserializeXML(); }).text, "The client state message was not properly terminated.");
    EXPECT_TRUE(capture->Contains("Failed to parse the UserStateTransitions list."));
    EXPECT_TRUE(received->GetLists().empty());

    auto cut = Received(u"<ClientStateMsg>\n" + ListText(u"CPUState", 5, u"On"));
    EXPECT_THROW(cut->DeserializeXML(), CQuorlanException);
    EXPECT_TRUE(cut->GetLists().empty());
}
