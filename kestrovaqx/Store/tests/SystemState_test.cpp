#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/StringHelpers.h"
#include "common/XMLIterator.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/SystemState.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"

using storetest::SanityText;

namespace {

constexpr std::int32_t kKinds[] = {StateTypeCPU, StateTypeDisplay, StateTypeUser, StateTypePower, StateTypeGrid};

CEventRecord Event(std::int32_t type, std::int32_t cause, std::int64_t sequence, std::int64_t seconds = 5000)
{
    CEventRecord event(type, cause, CTimeStamp(seconds, 60));
    event.SetSequenceNumber(sequence);
    return event;
}

} // namespace

TEST(EventVocabulary, TextFormsBothWays)
{
    const std::vector<std::pair<std::int32_t, std::u16string>> kinds = {
        {1, u"CPUState"}, {2, u"DisplayState"}, {3, u"UserState"}, {4, u"PowerState"}, {5, u"GridState"}};
    for (const auto& [value, text] : kinds) {
        EXPECT_EQ(CSystemState::SystemStateTypeToString(value), text);
        EXPECT_EQ(CSystemState::StringToSystemStateType(text), value);
    }
    const std::vector<std::u16string> states = {u"Unknown",    u"Off",      u"Suspend",
                                                u"Hibernate",  u"On",       u"UserActive",
                                                u"UserIdle",   u"PowerAdapterCharged", u"PowerAdapterCharging",
                                                u"PowerAdapterNoBattery", u"Battery"};
    for (std::int32_t value = 0; value < static_cast<std::int32_t>(states.size()); ++value) {
        EXPECT_EQ(CSystemState::SystemStateToString(value), states[value]);
        EXPECT_EQ(CSystemState::StringToSystemState(states[value]), value);
    }
    EXPECT_EQ(SanityText([] { CSystemState::SystemStateTypeToString(0); }), "Unexpected state type.");
    EXPECT_EQ(SanityText([] { CSystemState::SystemStateTypeToString(6); }), "Unexpected state type.");
    EXPECT_EQ(SanityText([] { CSystemState::StringToSystemStateType(u"cpustate"); }), "Unexpected state type.");
    EXPECT_EQ(SanityText([] { CSystemState::SystemStateToString(11); }), "Unexpected state.");
    EXPECT_EQ(SanityText([] { CSystemState::SystemStateToString(-1); }), "Unexpected state.");
    EXPECT_EQ(SanityText([] { CSystemState::StringToSystemState(u"on"); }), "Unexpected state.");

    const std::map<std::int32_t, std::string> targets = {{0, "ON"},   {1, "SUSPEND"}, {2, "HIBERNATE"}, {3, "OFF"},
                                                         {4, "STOP"}, {-1, "unknown"}, {7, "unknown"}};
    for (const auto& [value, text] : targets) EXPECT_EQ(CpuStateToString(value), text) << value;
}

TEST(SystemState, ValidPairsOfKindAndValue)
{
    const std::set<std::pair<std::int32_t, std::int32_t>> valid = {
        {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0},   // Unknown for every kind
        {1, 1}, {2, 1}, {5, 1},                   // Off
        {1, 2}, {1, 3},                           // Suspend, Hibernate
        {1, 4}, {2, 4}, {5, 4},                   // On
        {3, 5}, {3, 6},                           // UserActive, UserIdle
        {4, 7}, {4, 8}, {4, 9}, {4, 10},          // power source values
    };
    for (std::int32_t kind = -1; kind <= 6; ++kind) {
        for (std::int32_t value = -1; value <= 11; ++value) {
            const CSystemState state(kind, value, 1, CTimeStamp(1, 0));
            EXPECT_EQ(state.IsValid(), valid.count({kind, value}) == 1) << kind << "/" << value;
        }
    }
    EXPECT_EQ(SanityText([] { CSystemState(StateTypeGrid, StateBattery, 1, {}).SanityTest(); }), "Invalid system state");
}

// Every row of the effect table, for every kind, from two different start values
// so that "kept" and "set to the same value" are told apart.
TEST(SystemState, SetByEventFollowsTheEffectTable)
{
    constexpr std::int32_t K = -100; // the kind keeps its value
    constexpr std::int32_t U = StateUnknown;
    struct Row {
        std::int32_t type, cause;
        std::int32_t cpu, display, user, power, grid;
    };
    const std::vector<Row> rows = {
        {EventServiceStart, CauseNone, K, K, K, K, K},
        {EventServiceStop, CauseNone, K, K, K, K, K},
        {EventStorageStarted, CauseNone, StateOn, U, StateUserIdle, U, U},
        {EventStorageStopped, CauseMachineShutdown, StateOff, StateOff, StateUserIdle, U, U},
        {EventStorageStopped, CauseStopRecordedAtStart, U, U, U, U, U},
        {EventStorageStopped, CauseServiceStop, U, U, U, U, U},
        {EventPowerOn, CauseNone, StateOn, StateOn, U, U, U},
        {EventPowerOff, CauseNone, StateOff, StateOff, StateUserIdle, U, U},
        {EventSuspend, CauseNone, StateSuspend, StateOff, StateUserIdle, U, U},
        {EventHibernate, CauseNone, StateHibernate, StateOff, StateUserIdle, U, U},
        {EventResume, CauseUserWake, StateOn, StateOn, StateUserActive, K, K},
        {EventResume, CauseAutomaticWake, StateOn, K, K, K, K},
        {EventResume, CauseCriticalWake, StateOn, K, K, K, K},
        {EventResume, CauseNone, StateOn, K, K, K, K},
        {EventUserActive, CauseUserInput, K, StateOn, StateUserActive, K, K},
        {EventUserIdle, CauseIdleTimeout, K, K, StateUserIdle, K, K},
        {EventDisplayOn, CauseNone, K, StateOn, K, K, K},
        {EventDisplayOff, CauseNone, K, StateOff, K, K, K},
        {EventACCharged, CauseNone, K, K, K, StatePowerAdapterCharged, K},
        {EventACCharging, CauseNone, K, K, K, StatePowerAdapterCharging, K},
        {EventACNoBattery, CauseNone, K, K, K, StatePowerAdapterNoBattery, K},
        {EventOnBattery, CauseNone, K, K, K, StateBattery, K},
        {EventPowerSourceUnknown, CauseNone, K, K, K, U, K},
        {EventGridOn, CauseMeasuredPower, K, K, K, K, StateOn},
        {EventGridOff, CauseMeasuredPower, K, K, K, K, StateOff},
        {EventGridUnknown, CauseMeasuredPower, K, K, K, K, U},
        {EventException, CauseNone, K, K, K, K, K},
        {777, CauseNone, K, K, K, K, K},
    };
    const std::map<std::int32_t, std::pair<std::int32_t, std::int32_t>> starts = {
        {StateTypeCPU, {StateSuspend, StateOff}},
        {StateTypeDisplay, {StateOn, StateOff}},
        {StateTypeUser, {StateUserActive, StateUserIdle}},
        {StateTypePower, {StateBattery, StatePowerAdapterCharged}},
        {StateTypeGrid, {StateOn, StateOff}},
    };
    const CTimeStamp before(4000, 0);
    for (const Row& row : rows) {
        const std::int32_t want[] = {row.cpu, row.display, row.user, row.power, row.grid};
        for (int k = 0; k < 5; ++k) {
            const std::int32_t kind = kKinds[k];
            for (std::int32_t start : {starts.at(kind).first, starts.at(kind).second}) {
                CSystemState state(kind, start, 10, before);
                const std::int32_t expected = want[k] == K ? start : want[k];
                const bool changed = state.SetByEvent(Event(row.type, row.cause, 11));
                SCOPED_TRACE(testing::Message() << "event " << row.type << " cause " << row.cause << " kind " << kind
                                                << " from " << start);
                EXPECT_EQ(state.GetState(), expected);
                EXPECT_EQ(changed, expected != start);
                EXPECT_EQ(state.GetSequenceNumber(), changed ? 11 : 10);
                EXPECT_EQ(state.GetTime(), changed ? CTimeStamp(5000, 60) : before);
            }
        }
    }
}

TEST(SystemState, SetByEventStampsAndRefuses)
{
    // A never-stamped state takes the first event's stamp even when its value stays.
    CSystemState user(StateTypeUser, StateUnknown, 0, {});
    EXPECT_TRUE(user.SetByEvent(Event(EventResume, CauseAutomaticWake, 3)));
    EXPECT_EQ(user.GetState(), StateUnknown);
    EXPECT_EQ(user.GetSequenceNumber(), 3);
    EXPECT_EQ(user.GetTime(), CTimeStamp(5000, 60));

    CSystemState cpu(StateTypeCPU, StateOn, 12, CTimeStamp(100, 0));
    EXPECT_FALSE(cpu.SetByEvent(Event(EventDisplayOn, CauseNone, 15)));
    EXPECT_EQ(cpu, CSystemState(StateTypeCPU, StateOn, 12, CTimeStamp(100, 0)));

    EXPECT_EQ(SanityText([&] { cpu.SetByEvent(Event(EventSuspend, CauseNone, 11)); }), "Out of sequence event.");
    EXPECT_EQ(cpu, CSystemState(StateTypeCPU, StateOn, 12, CTimeStamp(100, 0)));
    CSystemState none;
    EXPECT_EQ(SanityText([&] { none.SetByEvent(Event(EventSuspend, CauseNone, 11)); }), "Invalid state type for event");
    EXPECT_EQ(none.GetSequenceNumber(), 0);
}

TEST(SystemState, XmlText)
{
    // 2008-01-01 11:00:00 UTC, taken at +60 minutes.
    const CSystemState user(StateTypeUser, StateUserIdle, 7, CTimeStamp(1199185200, 60));
    std::basic_ostringstream<char16_t> out;
    user.SerializeToXML(out);
    EXPECT_EQ(ToUtf8(out.str()), "<Transition>\n"
                                 "\t<SequenceNumber>7</SequenceNumber>\n"
                                 "\t<Time>2008-01-01T12:00:00+01:00</Time>\n"
                                 "\t<PowerState>UserIdle</PowerState>\n"
                                 "</Transition>\n");

    // An offset that was never set is written as UTC.
    std::basic_ostringstream<char16_t> unset;
    CSystemState(StateTypeCPU, StateSuspend, 5000000000ll, CTimeStamp(1199185200, CTimeStamp::kOffsetNotSet))
        .SerializeToXML(unset);
    EXPECT_NE(unset.str().find(u"\t<Time>2008-01-01T11:00:00Z</Time>\n"), std::u16string::npos);
    EXPECT_NE(unset.str().find(u"<SequenceNumber>5000000000</SequenceNumber>"), std::u16string::npos);

    std::basic_ostringstream<char16_t> west;
    CSystemState(StateTypeGrid, StateOff, 1, CTimeStamp(1199185200, -330)).SerializeToXML(west);
    EXPECT_NE(west.str().find(u"<Time>2008-01-01T05:30:00-05:30</Time>"), std::u16string::npos);

    // A state that cannot be written leaves the stream untouched.
    std::basic_ostringstream<char16_t> bad;
    EXPECT_EQ(SanityText([&] { CSystemState(StateTypeCPU, 42, 1, CTimeStamp(1, 0)).SerializeToXML(bad); }),
              "Unexpected state.");
    EXPECT_EQ(SanityText([&] { CSystemState(StateTypeCPU, StateOn, 1, CTimeStamp(1, 1500)).SerializeToXML(bad); }),
              "Offset of 25 is greater than 24 hours");
    EXPECT_TRUE(bad.str().empty());
}

namespace {

// Reads the first Transition of the document into a state of the given kind.
CSystemState ReadTransition(std::u16string_view document, std::int32_t kind, bool* found = nullptr)
{
    CXMLIterator it(document);
    it.Next(); // the enclosing list element
    it.Next();
    CSystemState state(kind, StateUnknown, 0, {});
    const bool read = state.DeserializeFromXML(it);
    if (found) *found = read;
    return state;
}

} // namespace

TEST(SystemState, XmlRoundTrip)
{
    const std::vector<CSystemState> states = {
        CSystemState(StateTypeUser, StateUserIdle, 7, CTimeStamp(1199185200, 60)),
        CSystemState(StateTypePower, StatePowerAdapterNoBattery, 5000000000ll, CTimeStamp(1199185200, -330)),
        CSystemState(StateTypeGrid, StateUnknown, 1, CTimeStamp(1199185200, 0)),
    };
    for (const CSystemState& state : states) {
        std::basic_ostringstream<char16_t> out;
        out << u"<UserStateTransitions>\n";
        state.SerializeToXML(out);
        out << u"<Next/></UserStateTransitions>";
        CXMLIterator it(out.str());
        it.Next();
        it.Next();
        CSystemState read(state.GetType(), StateUnknown, 0, {});
        ASSERT_TRUE(read.DeserializeFromXML(it));
        EXPECT_EQ(read, state);
        EXPECT_EQ(it.GetEventKind(), CXMLIterator::BeginElement);
        EXPECT_EQ(it.GetElementName(), u"Next") << "the iterator stands after the element";
    }
}

TEST(SystemState, XmlReadingRefusesWhatItCannotTrust)
{
    bool found = true;
    const CSystemState untouched = ReadTransition(u"<L><Other/></L>", StateTypeCPU, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(untouched, CSystemState(StateTypeCPU, StateUnknown, 0, {}));

    {
        testsupport::ScopedLogCapture capture("KestrovaGlobal");
        const CSystemState read = ReadTransition(
            u"<L><Transition><Note><b>x</b></Note><SequenceNumber>3</SequenceNumber>"
            u"<Time>2008-01-01T11:00:00Z</Time><PowerState>Off</PowerState></Transition></L>",
            StateTypeDisplay, &found);
        EXPECT_TRUE(found);
        EXPECT_EQ(read, CSystemState(StateTypeDisplay, StateOff, 3, CTimeStamp(1199185200, 0)));
        EXPECT_TRUE(capture->Contains("Ignoring unexpected element Note."));
    }

    const std::vector<std::pair<std::u16string, std::string>> bad = {
        {u"<L><Transition><SequenceNumber>3</SequenceNumber><PowerState>on</PowerState></Transition></L>",
         "Unexpected state."},
        {u"<L><Transition><SequenceNumber>3</SequenceNumber><PowerState>Battery</PowerState></Transition></L>",
         "Invalid system state"},
        {u"<L><Transition><Time>2008-01-01 11:00</Time></Transition></L>",
         "The date time is not in the expected format."},
    };
    for (const auto& [document, text] : bad) {
        CXMLIterator it(document);
        it.Next();
        it.Next();
        CSystemState state(StateTypeDisplay, StateOn, 2, CTimeStamp(10, 0));
        EXPECT_EQ(SanityText([&] { state.DeserializeFromXML(it); }), text);
        EXPECT_EQ(state, CSystemState(StateTypeDisplay, StateOn, 2, CTimeStamp(10, 0))) << text;
    }
}
