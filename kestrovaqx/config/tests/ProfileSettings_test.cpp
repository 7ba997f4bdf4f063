#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <vector>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "platform/base/Clock.h"

using testsupport::ScopedLogCapture;

namespace {

using Task = ProfileTaskSettings;

FILETIME At(int hour, int minute, int second = 0)
{
    FILETIME ft = 0;
    TimeOfDayToFileTime(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                        static_cast<std::uint8_t>(second), ft);
    return ft;
}

Task SchemeTask(std::uint8_t days, int hour, int minute, std::int32_t schemeId)
{
    Task t;
    t.Kind = Task::SetScheme;
    t.DaysOfWeek = days;
    t.TimeOfDay = At(hour, minute);
    t.SchemeId = schemeId;
    return t;
}

Task PowerStateTask(std::uint8_t days, int hour, std::int32_t state)
{
    Task t;
    t.Kind = Task::SetPowerState;
    t.DaysOfWeek = days;
    t.TimeOfDay = At(hour, 0);
    t.PowerState = state;
    t.SchemeId = 99;
    return t;
}

CQuorlanPowerScheme Scheme(std::int32_t id, std::u16string name)
{
    CQuorlanPowerScheme s;
    s.Id = id;
    s.Name = std::move(name);
    return s;
}

// Little-endian bytes put at explicit offsets, independent of the writer under test.
void Put32(std::vector<std::uint8_t>& b, std::size_t offset, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.at(offset + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutText(std::vector<std::uint8_t>& b, std::size_t offset, std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        b.at(offset + 2 * i) = static_cast<std::uint8_t>(text[i]);
        b.at(offset + 2 * i + 1) = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

// Local wall-clock times in a zone with daylight saving, on a manual clock.
class ProfileInZone : public ::testing::Test {
protected:
    void SetUp() override { plat::SetClock(&m_clock); }
    void TearDown() override { plat::SetClock(nullptr); }

    void SetLocalNow(int year, int month, int day, int hour, int minute, int second)
    {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        m_clock.SetNow(plat::FileTimeFromUnixSeconds(static_cast<std::int64_t>(std::mktime(&t))));
    }

    testsupport::ScopedTimeZone m_zone{testsupport::kCentralEuropeTZ};
    plat::ManualClock m_clock;
};

} // namespace

TEST(ProfileTaskSettings, RecordIsByteExact)
{
    Task t;
    t.Kind = Task::SetPowerState;
    t.WakeClientForChange = Task::DoNotWakeForChange;
    t.TimeOfDay = At(7, 5);
    t.DaysOfWeek = Task::Monday | Task::Sunday;
    t.UseCustomSchemeIfAllowed = 1;
    t.SchemeId = -3;
    t.AllowUserSkip = 1;
    t.AllowUserDelay = 1;
    t.CloseAllApps = 1;
    t.MaxDelayHours = 4;
    t.MessageDisplayMinutes = 10;
    t.PowerState = 4;
    t.Message = u"Bye \u00e9";

    std::vector<std::uint8_t> expected(1104, 0);
    Put32(expected, 0, 1);
    Put32(expected, 4, 2);
    Put32(expected, 12, static_cast<std::uint32_t>(t.TimeOfDay));
    Put32(expected, 16, static_cast<std::uint32_t>(t.TimeOfDay >> 32));
    expected[44] = 0x41;
    Put32(expected, 48, 1);
    Put32(expected, 52, 0xFFFFFFFDu);
    Put32(expected, 56, 1);
    Put32(expected, 60, 1);
    Put32(expected, 64, 1);
    Put32(expected, 68, 4);
    Put32(expected, 72, 10);
    Put32(expected, 76, 4);
    PutText(expected, 80, u"Bye \u00e9");
    ASSERT_EQ(t.ToBytes(), expected);

    // Reserved bytes are not read.
    std::vector<std::uint8_t> wire = expected;
    wire[8] = wire[20] = wire[43] = wire[45] = wire[47] = 0xEE;
    EXPECT_EQ(Task::FromBytes(wire), t);

    // The message always ends in a NUL inside its 512 units; a field without one
    // is cut to 511 units.
    Task longMessage = t;
    longMessage.Message = std::u16string(600, u'x');
    const auto bytes = longMessage.ToBytes();
    ASSERT_EQ(bytes.size(), 1104u);
    EXPECT_EQ(bytes[1102], 0);
    EXPECT_EQ(bytes[1103], 0);
    EXPECT_EQ(Task::FromBytes(bytes).Message, std::u16string(511, u'x'));
    std::vector<std::uint8_t> unterminated = expected;
    PutText(unterminated, 80, std::u16string(512, u'y'));
    EXPECT_EQ(Task::FromBytes(unterminated).Message, std::u16string(511, u'y'));

    ScopedLogCapture capture;
    EXPECT_THROW(Task::FromBytes(std::vector<std::uint8_t>(1103, 0)), CQuorlanException);
}

TEST(ProfileSettings, UpcomingTasksExpandDaysAndKeepOrder)
{
    CProfileSettings p(1);
    p.SetTasks({
        SchemeTask(Task::Monday | Task::Wednesday, 9, 0, 1), // held twice
        SchemeTask(Task::Tuesday, 10, 0, 2),
        SchemeTask(Task::Tuesday, 8, 0, 3),                  // before 10:00
        SchemeTask(Task::Tuesday, 10, 0, 4),                 // same time: after the first 10:00
        SchemeTask(Task::Tuesday, 9, 0, 5),                  // between 08:00 and 10:00
        PowerStateTask(Task::Tuesday, 7, 1),                 // not a scheme task
        SchemeTask(0, 6, 0, 6),                              // no day: never upcoming
    });
    ASSERT_TRUE(p.HasUpcomingTasks());
    const auto& up = p.GetUpcomingTasks();
    std::vector<std::pair<std::uint8_t, std::int32_t>> order;
    for (const auto& t : up) order.emplace_back(t.DaysOfWeek, t.SchemeId);
    const std::vector<std::pair<std::uint8_t, std::int32_t>> expected = {
        {Task::Monday, 1}, {Task::Tuesday, 3}, {Task::Tuesday, 5}, {Task::Tuesday, 2}, {Task::Tuesday, 4},
        {Task::Wednesday, 1}};
    EXPECT_EQ(order, expected);

    // Setting the profile's own list copies nothing and still rebuilds.
    p.SetTasks(p.GetTasks());
    EXPECT_EQ(p.GetTasks().size(), 7u);
    EXPECT_EQ(p.GetUpcomingTasks().size(), 6u);

    const auto powerTasks = p.GetPowerStateTasks();
    ASSERT_EQ(powerTasks.size(), 1u);
    EXPECT_EQ(powerTasks[0].PowerState, 1);
}

TEST_F(ProfileInZone, CurrentTaskThroughTheWeek)
{
    CProfileSettings p(1);
    p.SetSchemes({Scheme(10, u"Day"), Scheme(20, u"Weekend")});
    Task a = SchemeTask(Task::Monday, 8, 0, 10);
    a.UseCustomSchemeIfAllowed = 1;
    p.SetTasks({SchemeTask(Task::Friday, 18, 0, 20), a});

    struct Case {
        int day, hour, minute, second; // January 2026: the 5th is a Monday
        std::int32_t expected;
    };
    const Case cases[] = {
        {7, 12, 0, 0, 10},   // Wednesday noon: Monday's change
        {9, 17, 59, 59, 10}, // just before Friday's change
        {9, 18, 0, 0, 20},   // a change whose time is now has started
        {5, 7, 59, 0, 20},   // Monday before the week's first change: last week's last
        {5, 8, 0, 0, 10},
        {11, 23, 0, 0, 20},  // Sunday night
        {10, 3, 0, 0, 20},   // Saturday
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "2026-01-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second);
        SetLocalNow(2026, 1, c.day, c.hour, c.minute, c.second);
        Task current;
        ASSERT_TRUE(p.FindCurrentTask(current));
        EXPECT_EQ(current.SchemeId, c.expected);
        CQuorlanPowerScheme scheme;
        p.GetCurrentScheme(scheme);
        EXPECT_EQ(scheme.Id, c.expected);
        EXPECT_EQ(p.CurrentTaskUsesCustomScheme(), c.expected == 10);
    }

    // Summer time changes nothing: the walk uses local wall-clock time.
    SetLocalNow(2026, 7, 10, 18, 0, 0); // a Friday
    Task current;
    ASSERT_TRUE(p.FindCurrentTask(current));
    EXPECT_EQ(current.SchemeId, 20);
}

TEST_F(ProfileInZone, NoSchemeTasksMeansNoCurrentScheme)
{
    CProfileSettings p(1);
    p.SetSchemes({Scheme(0, u"A")});
    p.SetTasks({PowerStateTask(0x7F, 22, 0), PowerStateTask(Task::Friday, 23, 2)});
    SetLocalNow(2026, 1, 7, 12, 0, 0);
    EXPECT_FALSE(p.HasUpcomingTasks());
    Task task;
    task.SchemeId = 5;
    EXPECT_FALSE(p.FindCurrentTask(task));
    CQuorlanPowerScheme scheme = Scheme(0, u"A");
    p.GetCurrentScheme(scheme);
    EXPECT_EQ(scheme.Id, -1);
    EXPECT_TRUE(scheme.Name.empty());
    EXPECT_FALSE(p.CurrentTaskUsesCustomScheme());

    // A task naming a scheme that does not exist gives the defaults too.
    p.SetTasks({SchemeTask(0x7F, 0, 0, 42)});
    p.GetCurrentScheme(scheme);
    EXPECT_EQ(scheme.Id, -1);
}

TEST_F(ProfileInZone, TodaysSchemeTasks)
{
    CProfileSettings p(1);
    Task noWake = SchemeTask(Task::Tuesday | Task::Saturday, 6, 30, 1);
    noWake.WakeClientForChange = Task::DoNotWakeForChange;
    noWake.TimeOfDay = At(6, 30, 45);
    p.SetTasks({noWake, PowerStateTask(0x7F, 1, 0), SchemeTask(0, 21, 15, 2)});
    SetLocalNow(2026, 3, 29, 23, 30, 0); // late on a Sunday

    const auto schedules = p.GetTodaysSchemeTasks();
    ASSERT_EQ(schedules.size(), 2u);
    const TaskSchedule& s = schedules[0];
    EXPECT_EQ(s.startHour, 6);
    EXPECT_EQ(s.startMinute, 30);
    EXPECT_EQ(s.startSecond, 45);
    EXPECT_TRUE(s.recurring);
    EXPECT_EQ(s.recurrence, kTaskRecurrenceWeekly);
    EXPECT_EQ(s.beginDay, 29);
    EXPECT_EQ(s.beginMonth, 3);
    EXPECT_EQ(s.beginYear, 2026);
    EXPECT_FALSE(s.hasEndDate);
    EXPECT_EQ(s.daysOfWeek, Task::Tuesday | Task::Saturday);
    EXPECT_FALSE(s.wakeComputer);
    EXPECT_EQ(schedules[1].daysOfWeek, 0); // never upcoming, still scheduled
    EXPECT_EQ(schedules[1].startHour, 21);
    EXPECT_TRUE(schedules[1].wakeComputer);
}

TEST(ProfileSettings, ValidateTaskSchemes)
{
    CProfileSettings p(1);
    p.SetSchemes({Scheme(0, u"A"), Scheme(1, u"B")});
    p.SetTasks({SchemeTask(Task::Monday, 8, 0, 1), PowerStateTask(Task::Monday, 9, 0)});
    EXPECT_NO_THROW(p.ValidateTaskSchemes());

    p.SetTasks({PowerStateTask(Task::Monday, 9, 0), SchemeTask(Task::Monday, 8, 0, 7), SchemeTask(Task::Monday, 8, 0, 8)});
    try {
        p.ValidateTaskSchemes();
        FAIL();
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(e.GetErrorText(), u"Task 1 references a scheme with id 7 that does not exist");
    }

    CQuorlanPowerScheme out = Scheme(5, u"x");
    EXPECT_FALSE(p.FindScheme(7, out));
    EXPECT_EQ(out.Id, -1);
    EXPECT_TRUE(p.FindScheme(1, out));
    EXPECT_EQ(out.Name, u"B");

    // The message holds at most 510 units.
    const CClientConfigException longOne(u"{0:%s}", std::u16string(700, u'z'));
    EXPECT_EQ(longOne.GetErrorText().size(), 510u);
}

TEST(ProfileSettings, GeneratedSchemeGuidsAreStable)
{
    const auto fixed = CSchemeGuid::FromString(u"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
    ASSERT_TRUE(fixed.has_value());
    CQuorlanPowerScheme withGuid = Scheme(2, u"Own");
    withGuid.Guid = *fixed;

    auto make = [&](std::int32_t profileId) {
        CProfileSettings p(profileId);
        p.SetSchemes({Scheme(0, u"Work"), withGuid, Scheme(1, u"Night")});
        p.GenerateSchemeGUIDs();
        return p;
    };
    CProfileSettings p = make(4);
    const auto& s = p.GetSchemes();
    EXPECT_EQ(s[1].GetGUIDAsStr(), u"381b4222-f694-41f0-9685-ff5bb260df2e");
    EXPECT_FALSE(s[0].Guid.IsZero());
    EXPECT_NE(s[0].Guid, s[2].Guid);
    const auto text = s[0].GetGUIDAsStr();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], u'5'); // name-based
    EXPECT_EQ(CSchemeGuid::FromString(text), s[0].Guid);

    // Idempotent, and the same profile read again gets the same GUIDs.
    const auto before = p.GetSchemes();
    p.GenerateSchemeGUIDs();
    EXPECT_EQ(p.GetSchemes()[0].Guid, before[0].Guid);
    EXPECT_EQ(make(4).GetSchemes()[2].Guid, before[2].Guid);
    EXPECT_NE(make(5).GetSchemes()[0].Guid, before[0].Guid);

    // A repeated name still gives two schemes of their own.
    CProfileSettings twins(4);
    twins.SetSchemes({Scheme(0, u"Same"), Scheme(1, u"Same")});
    twins.GenerateSchemeGUIDs();
    EXPECT_NE(twins.GetSchemes()[0].Guid, twins.GetSchemes()[1].Guid);
}

TEST(QuorlanPowerScheme, ServerEnumConversions)
{
    ScopedLogCapture capture;
    using S = CQuorlanPowerScheme;
    struct Row {
        std::function<std::int32_t(std::int32_t)> convert;
        std::int32_t highest;
        const char* message;
    };
    const Row rows[] = {
        {S::ConvertWirelessEnum, 4, "Unrecognized Wireless Adapter enum value of"},
        {S::ConvertEnabledEnum, 2, "Unrecognized Enabled enum value of"},
        {S::ConvertPowerButtonEnum, 4, "Unrecognized Power Button enum value of"},
        {S::ConvertPCILinkEnum, 3, "Unrecognized PCI Link State enum value of"},
        {S::ConvertSearchIndexingEnum, 3, "Unrecognized Search Indexing Power enum value of"},
        {S::ConvertMediaSharingEnum, 3, "Unrecognized When Sharing Media enum value of"},
        {S::ConvertSleepButtonEnum, 3, "Unrecognized Sleep Button enum value of"},
        {S::ConvertStartMenuEnum, 3, "Unrecognized Start Menu enum value of"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        for (std::int32_t v = 0; v <= row.highest; ++v) EXPECT_EQ(row.convert(v), v - 1);
        for (std::int32_t bad : {row.highest + 1, -1}) {
            EXPECT_THROW(row.convert(bad), CQuorlanException);
            EXPECT_NE(capture->Messages().back().find(std::string(row.message) + " " + std::to_string(bad) + "."),
                      std::string::npos);
        }
    }
}

namespace {

// A full server record with a different value in every field.
std::vector<std::uint8_t> FullServerRecord()
{
    std::vector<std::uint8_t> b(240, 0);
    Put32(b, 0, 12);
    PutText(b, 4, u"Office hours");
    // Time-outs: mains 68..80, battery 84..96.
    const std::uint32_t timeouts[] = {600, 300, 1200, 3600, 60, 30, 120, 1800};
    for (std::size_t i = 0; i < 8; ++i) Put32(b, 68 + 4 * i, timeouts[i]);
    // Enumerations, mains then battery.
    Put32(b, 100, 4); Put32(b, 104, 1); // wireless
    Put32(b, 108, 2); Put32(b, 112, 1); // USB
    Put32(b, 116, 1); Put32(b, 120, 0); // hybrid sleep
    Put32(b, 124, 3); Put32(b, 128, 2); // PCI
    Put32(b, 132, 1); Put32(b, 136, 3); // search indexing
    Put32(b, 140, 2); Put32(b, 144, 0); // adaptive display
    Put32(b, 148, 3); Put32(b, 152, 2); // media sharing
    Put32(b, 156, 4); Put32(b, 160, 1); // power button
    Put32(b, 164, 3); Put32(b, 168, 2); // sleep button
    Put32(b, 172, 2); Put32(b, 176, 0); // lid
    Put32(b, 180, 1); Put32(b, 184, 3); // start menu
    Put32(b, 188, 5); Put32(b, 192, 0); // minimum processor state: copied
    Put32(b, 196, 100); Put32(b, 200, 80);
    Put32(b, 204, 7);                   // sleep timer on
    Put32(b, 208, 15); Put32(b, 212, 30); Put32(b, 216, 40); Put32(b, 220, 900);
    const std::uint8_t guid[16] = {0x22, 0x42, 0x1b, 0x38, 0x94, 0xf6, 0xf0, 0x41,
                                   0x96, 0x85, 0xff, 0x5b, 0xb2, 0x60, 0xdf, 0x2e};
    for (std::size_t i = 0; i < 16; ++i) b[224 + i] = guid[i];
    return b;
}

} // namespace

TEST(QuorlanPowerScheme, FullServerRecord)
{
    CProfileSettings p(1);
    p.SetSchemes({ServerSchemeRecord::FromWire(FullServerRecord())});
    ASSERT_EQ(p.GetSchemes().size(), 1u);
    const CQuorlanPowerScheme& s = p.GetSchemes()[0];
    EXPECT_EQ(s.Id, 12);
    EXPECT_EQ(s.Name, u"Office hours");
    EXPECT_EQ(s.GetGUIDAsStr(), u"381b4222-f694-41f0-9685-ff5bb260df2e");

    const CPowerSchemeValues& ac = s.PluggedIn;
    const CPowerSchemeValues& dc = s.Batteries;
    EXPECT_EQ(ac.StandbyAfter, 600);
    EXPECT_EQ(ac.MonitorsOffAfter, 300);
    EXPECT_EQ(ac.DisksOffAfter, 1200);
    EXPECT_EQ(ac.HibernateAfter, 3600);
    EXPECT_EQ(dc.StandbyAfter, 60);
    EXPECT_EQ(dc.MonitorsOffAfter, 30);
    EXPECT_EQ(dc.DisksOffAfter, 120);
    EXPECT_EQ(dc.HibernateAfter, 1800);
    EXPECT_EQ(ac.WirelessAdapter, 3);
    EXPECT_EQ(dc.WirelessAdapter, 0);
    EXPECT_EQ(ac.USBSelectiveSuspend, 1);
    EXPECT_EQ(dc.USBSelectiveSuspend, 0);
    EXPECT_EQ(ac.HybridSleep, 0);
    EXPECT_EQ(dc.HybridSleep, -1);
    EXPECT_EQ(ac.PCIPowerManagement, 2);
    EXPECT_EQ(dc.PCIPowerManagement, 1);
    EXPECT_EQ(ac.SearchIndexing, 0);
    EXPECT_EQ(dc.SearchIndexing, 2);
    EXPECT_EQ(ac.AdaptiveDisplayTimeout, 1);
    EXPECT_EQ(dc.AdaptiveDisplayTimeout, -1);
    EXPECT_EQ(ac.WhenSharingMedia, 2);
    EXPECT_EQ(dc.WhenSharingMedia, 1);
    EXPECT_EQ(ac.PowerButtonAction, 3);
    EXPECT_EQ(dc.PowerButtonAction, 0);
    EXPECT_EQ(ac.SleepButtonAction, 2);
    EXPECT_EQ(dc.SleepButtonAction, 1);
    EXPECT_EQ(ac.LidCloseAction, 1);
    EXPECT_EQ(dc.LidCloseAction, -1);
    EXPECT_EQ(ac.StartMenuPowerButton, 0);
    EXPECT_EQ(dc.StartMenuPowerButton, 2);
    EXPECT_EQ(ac.MinimumProcessorState, 5);
    EXPECT_EQ(dc.MinimumProcessorState, 0);
    EXPECT_EQ(ac.MaximumProcessorState, 100);
    EXPECT_EQ(dc.MaximumProcessorState, 80);

    EXPECT_EQ(s.SleepTimer.Enabled, 1);
    EXPECT_EQ(s.SleepTimer.IdleThreshold, 15);
    EXPECT_EQ(s.SleepTimer.CPUBusyThreshold, 30);
    EXPECT_EQ(s.SleepTimer.DiskBusyThreshold, 40);
    EXPECT_EQ(s.SleepTimer.NetworkBusyThreshold, 900);
    EXPECT_EQ(s.SleepTimer.MessageDisplayMinutes, 1);
    EXPECT_EQ(s.SleepTimer.GetMessage(), CSleepTimerSettings::kDefaultMessage);

    // A name of 32 units without NUL is cut to 31.
    auto longName = FullServerRecord();
    PutText(longName, 4, std::u16string(32, u'n'));
    CQuorlanPowerScheme cut;
    cut.SetFromServerRecord(ServerSchemeRecord::FromWire(longName));
    EXPECT_EQ(cut.Name, std::u16string(31, u'n'));
}

TEST(QuorlanPowerScheme, ShortServerRecordChangesOnlyTheTimeouts)
{
    auto full = FullServerRecord();
    const std::vector<std::uint8_t> shortRecord(full.begin(), full.begin() + 100);
    CProfileSettings p(1);
    p.SetSchemes({ServerSchemeRecord::FromWire(shortRecord)});
    const CQuorlanPowerScheme& s = p.GetSchemes()[0];
    EXPECT_EQ(s.Id, 12);
    EXPECT_EQ(s.Name, u"Office hours");
    EXPECT_TRUE(s.Guid.IsZero());

    CPowerSchemeValues expectedAC;
    expectedAC.StandbyAfter = 600;
    expectedAC.MonitorsOffAfter = 300;
    expectedAC.DisksOffAfter = 1200;
    expectedAC.HibernateAfter = 3600;
    CPowerSchemeValues expectedDC;
    expectedDC.StandbyAfter = 60;
    expectedDC.MonitorsOffAfter = 30;
    expectedDC.DisksOffAfter = 120;
    expectedDC.HibernateAfter = 1800;
    // Everything else, the processor states and USB included, is "do not change".
    EXPECT_TRUE(s.PluggedIn.IsEqual(expectedAC));
    EXPECT_TRUE(s.Batteries.IsEqual(expectedDC));
    EXPECT_EQ(s.PluggedIn.USBSelectiveSuspend, -1);
    EXPECT_EQ(s.Batteries.MaximumProcessorState, -1);
    EXPECT_EQ(s.SleepTimer, CSleepTimerSettings{});

    ScopedLogCapture capture;
    EXPECT_THROW(ServerSchemeRecord::FromWire(std::vector<std::uint8_t>(101, 0)), CQuorlanException);
}

TEST(QuorlanPowerScheme, FailedConversionLeavesTheProfileUnchanged)
{
    ScopedLogCapture capture;
    CProfileSettings p(1);
    p.SetSchemes({ServerSchemeRecord::FromWire(FullServerRecord())});

    auto good = FullServerRecord();
    Put32(good, 0, 13);
    auto bad = FullServerRecord();
    Put32(bad, 168, 4); // sleep button on battery
    EXPECT_THROW(p.SetSchemes({ServerSchemeRecord::FromWire(good), ServerSchemeRecord::FromWire(bad)}),
                 CQuorlanException);
    EXPECT_NE(capture->Messages().back().find("Unrecognized Sleep Button enum value of 4."), std::string::npos);
    ASSERT_EQ(p.GetSchemes().size(), 1u);
    EXPECT_EQ(p.GetSchemes()[0].Id, 12);
}
