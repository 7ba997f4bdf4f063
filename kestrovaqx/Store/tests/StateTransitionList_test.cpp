#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/XMLIterator.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/StateTransitionList.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"
#include "platform/base/Text.h"

using storetest::SanityText;

namespace {

constexpr std::int64_t kT0 = 1235920830; // 2009-03-01 15:20:30 UTC

CEventRecord Event(std::int32_t type, std::int64_t sequence, std::int64_t seconds, std::int32_t cause = CauseNone)
{
    CEventRecord event(type, cause, CTimeStamp(seconds, 0));
    event.SetSequenceNumber(sequence);
    return event;
}

// CPU On at 5; Suspend at 6; a user event at 7 that leaves the CPU alone; On at 8.
CStateTransitionList SampleList()
{
    CStateTransitionList list(CSystemState(StateTypeCPU, StateOn, 5, CTimeStamp(kT0, 0)));
    list.AcceptEvent(Event(EventSuspend, 6, kT0 + 100));
    list.AcceptEvent(Event(EventUserActive, 7, kT0 + 200));
    list.AcceptEvent(Event(EventResume, 8, kT0 + 300, CauseUserWake));
    return list;
}

std::string Serialize(const CStateTransitionList& list)
{
    std::basic_ostringstream<char16_t> out;
    list.SerializeToXML(out);
    return plat::Utf16ToUtf8(out.str());
}

// Reads the document's first element as a list: "true", "false", or the failure.
std::string Parse(const std::string& document, CStateTransitionList* into = nullptr)
{
    CStateTransitionList scratch;
    CStateTransitionList& list = into ? *into : scratch;
    bool result = false;
    const std::string failure = SanityText([&] {
        CXMLIterator it(plat::Utf8ToUtf16(document));
        it.Next();
        result = list.DeserializeFromXML(it);
    });
    if (failure != "<nothing raised>") return failure;
    return result ? "true" : "false";
}

std::string Transition(std::int64_t sequence, const char* time, const char* state)
{
    return std::string("<Transition><SequenceNumber>") + std::to_string(sequence) + "</SequenceNumber><Time>" + time +
           "</Time><PowerState>" + state + "</PowerState></Transition>";
}

std::string Header(std::int64_t first, std::int64_t last, const char* start, const char* end)
{
    return "<Header><FirstSequence>" + std::to_string(first) + "</FirstSequence><LastSequence>" +
           std::to_string(last) + "</LastSequence><StartTime>" + start + "</StartTime><EndTime>" + end +
           "</EndTime></Header>";
}

} // namespace

TEST(StateTransitionList, AcceptsEventsInOrderOnly)
{
    CStateTransitionList list = SampleList();
    ASSERT_EQ(list.GetTransitions().size(), 3u);
    EXPECT_EQ(list.GetTransitions()[1], CSystemState(StateTypeCPU, StateSuspend, 6, CTimeStamp(kT0 + 100, 0)));
    EXPECT_EQ(list.GetLastSequence(), 8);

    // Seen already: ignored. No change of this kind: only the last event moves.
    EXPECT_FALSE(list.AcceptEvent(Event(EventSuspend, 8, kT0 + 999)));
    EXPECT_EQ(list.GetLastTime().Seconds, kT0 + 300);
    EXPECT_FALSE(list.AcceptEvent(Event(EventDisplayOff, 9, kT0 + 400)));
    EXPECT_EQ(list.GetLastSequence(), 9);
    EXPECT_EQ(list.GetLastTime().Seconds, kT0 + 400);
    EXPECT_EQ(list.GetTransitions().size(), 3u);

    EXPECT_EQ(SanityText([&] { list.AcceptEvent(Event(EventSuspend, 4, kT0 + 500)); }),
              "Received out of sequence event");
    EXPECT_EQ(SanityText([&] { list.AcceptEvent(Event(EventSuspend, 10, kT0 + 399)); }),
              "Received out of time sequence event");

    // A list begun without a stamped state takes its first event even when the
    // state stays Unknown.
    CStateTransitionList power(StateTypePower);
    EXPECT_TRUE(power.AcceptEvent(Event(EventUserActive, 3, kT0)));
    EXPECT_EQ(power.GetTransitions().at(0), CSystemState(StateTypePower, StateUnknown, 3, CTimeStamp(kT0, 0)));
}

TEST(StateTransitionList, WritesTheGoldenXml)
{
    const std::string golden =
        "<CPUStateTransitions>\n"
        "<Header>\n"
        "\t<FirstSequence>5</FirstSequence>\n"
        "\t<LastSequence>8</LastSequence>\n"
        "\t<StartTime>2009-03-01T15:20:30Z</StartTime>\n"
        "\t<EndTime>2009-03-01T15:25:30Z</EndTime>\n"
        "</Header>\n"
        "<Transition>\n\t<SequenceNumber>5</SequenceNumber>\n\t<Time>2009-03-01T15:20:30Z</Time>\n"
        "\t<PowerState>On</PowerState>\n</Transition>\n"
        "<Transition>\n\t<SequenceNumber>6</SequenceNumber>\n\t<Time>2009-03-01T15:22:10Z</Time>\n"
        "\t<PowerState>Suspend</PowerState>\n</Transition>\n"
        "<Transition>\n\t<SequenceNumber>8</SequenceNumber>\n\t<Time>2009-03-01T15:25:30Z</Time>\n"
        "\t<PowerState>On</PowerState>\n</Transition>\n"
        "</CPUStateTransitions>\n";
    EXPECT_EQ(Serialize(SampleList()), golden);

    CStateTransitionList read;
    ASSERT_EQ(Parse(golden, &read), "true");
    EXPECT_EQ(read.GetStateType(), StateTypeCPU);
    EXPECT_EQ(read.GetTransitions(), SampleList().GetTransitions());
    EXPECT_EQ(read.GetLastSequence(), 8);
    EXPECT_EQ(Serialize(read), golden);

    EXPECT_EQ(Serialize(CStateTransitionList(StateTypeUser)),
              "<UserStateTransitions>\n<Header>\n\t<FirstSequence>0</FirstSequence>\n\t<LastSequence>0</LastSequence>\n"
              "\t<StartTime>1970-01-01T00:00:00Z</StartTime>\n\t<EndTime>1970-01-01T00:00:00Z</EndTime>\n</Header>\n"
              "</UserStateTransitions>\n");
}

TEST(StateTransitionList, ElementNamesMapToKinds)
{
    EXPECT_EQ(CStateTransitionList::ElementNameToStateType(u"GridStateTransitions"), StateTypeGrid);
    EXPECT_EQ(CStateTransitionList::ElementNameToStateType(u"XCPUStateTransitions"), 0);
    EXPECT_EQ(CStateTransitionList::ElementNameToStateType(u"Transitions"), 0);
    EXPECT_EQ(CStateTransitionList(StateTypeDisplay).GetElementName(), u"DisplayStateTransitions");
}

TEST(StateTransitionList, RefusesMalformedLists)
{
    const char* t0 = "2009-03-01T15:20:30Z";
    const char* t1 = "2009-03-01T15:22:10Z";
    const char* t2 = "2009-03-01T15:25:30Z";
    struct Case {
        const char* name;
        std::string document;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"another element", "<Foo><Bar>1</Bar></Foo>", "false"},
        {"prefixed name", "<XCPUStateTransitions></XCPUStateTransitions>", "false"},
        {"transition at LastSequence", "<CPUStateTransitions>" + Header(5, 8, t0, t2) + Transition(5, t0, "On") +
                                           Transition(8, t2, "Off") + "</CPUStateTransitions>",
         "true"},
        {"transition above LastSequence", "<CPUStateTransitions>" + Header(5, 8, t0, t2) + Transition(5, t0, "On") +
                                              Transition(9, t2, "Off") + "</CPUStateTransitions>",
         "Invalid transition point for header range"},
        {"transition after EndTime", "<CPUStateTransitions>" + Header(5, 8, t0, t1) + Transition(5, t0, "On") +
                                         Transition(6, t2, "Off") + "</CPUStateTransitions>",
         "Invalid transition point for header range"},
        {"no header", "<CPUStateTransitions>" + Transition(5, t0, "On") + "</CPUStateTransitions>",
         "Invalid transition point for header range"},
        {"out of sequence", "<CPUStateTransitions>" + Header(5, 8, t0, t2) + Transition(7, t1, "On") +
                                Transition(6, t2, "Off") + "</CPUStateTransitions>",
         "Out of sequence transition"},
        {"first entry is not the header's start", "<CPUStateTransitions>" + Header(5, 8, t0, t2) +
                                                      Transition(6, t1, "On") + "</CPUStateTransitions>",
         "Invalid start point in message header"},
        {"unknown element after the transitions", "<CPUStateTransitions>" + Header(5, 8, t0, t2) +
                                                      Transition(5, t0, "On") + "<Extra>1</Extra>" +
                                                      "</CPUStateTransitions>",
         "The client state message was not properly terminated."},
        {"state of another kind", "<CPUStateTransitions>" + Header(5, 8, t0, t2) +
                                      Transition(5, t0, "UserActive") + "</CPUStateTransitions>",
         "Invalid system state"},
        {"empty list", "<GridStateTransitions></GridStateTransitions>", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.document), c.expected);
    }
}

TEST(StateTransitionList, SkipsUnknownHeaderChildrenWithAWarning)
{
    testsupport::ScopedLogCapture capture;
    const std::string document = "<PowerStateTransitions><Header><FirstSequence>3</FirstSequence><Note>x</Note>"
                                 "<LastSequence>3</LastSequence><StartTime>2009-03-01T15:20:30Z</StartTime>"
                                 "<EndTime>2009-03-01T15:20:30Z</EndTime></Header>" +
                                 Transition(3, "2009-03-01T15:20:30Z", "Battery") + "</PowerStateTransitions>";
    CStateTransitionList list;
    EXPECT_EQ(Parse(document, &list), "true");
    EXPECT_TRUE(capture->Contains("Ignoring unexpected element Note."));
    EXPECT_EQ(list.GetTransitions().at(0).GetState(), StateBattery);
}
