#include "kestrovaqx/power/VistaPowerSchemeUtils.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/PowerStatus.h"

using testsupport::ScopedLogCapture;

namespace {

const std::u16string kBalanced = u"381b4222-f694-41f0-9685-ff5bb260df2e";
const std::u16string kSaver = u"a1841308-3541-4fab-bc81-f71556f20b4a";
const std::u16string kHigh = u"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
const std::u16string kNightText = u"0b6e2f8a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const GUID kNight = MakeGuid("0B6E2F8A-1C3D-4E5F-8A9B-0C1D2E3F4A5B");

void SetStatus(BYTE acLine, DWORD error = 0)
{
    plat::PowerStatusOverride forced;
    forced.status.ACLineStatus = acLine;
    forced.error = error;
    plat::SetPowerStatusOverride(forced);
}

CPowerScheme NightScheme(const std::u16string& guid = kNightText)
{
    CPowerScheme s;
    s.SetGUID(guid);
    s.SetName(u"Kestrova Night");
    s.SetDescription(u"Enforced by the server.");
    s.ACValues().DisksOffAfter = 600;
    s.ACValues().MonitorsOffAfter = 300;
    s.ACValues().StandbyAfter = 1800;
    s.ACValues().HibernateAfter = 3600;
    s.DCValues().DisksOffAfter = 300;
    s.DCValues().MonitorsOffAfter = 120;
    s.DCValues().StandbyAfter = 600;
    s.DCValues().HibernateAfter = 0;
    s.ACValues().PCIPowerManagement = 2; // DC left at DoNotChange
    s.ACValues().LidCloseAction = 3;
    s.DCValues().LidCloseAction = 2;
    s.ACValues().MaximumProcessorState = 90;
    return s;
}

DWORD AC(const GUID& scheme, const GUID& subgroup, const GUID& setting)
{
    DWORD v = 0xDEAD;
    EXPECT_EQ(plat::PowerReadACValueIndex(&scheme, &subgroup, &setting, &v), ERROR_SUCCESS);
    return v;
}

DWORD DC(const GUID& scheme, const GUID& subgroup, const GUID& setting)
{
    DWORD v = 0xDEAD;
    EXPECT_EQ(plat::PowerReadDCValueIndex(&scheme, &subgroup, &setting, &v), ERROR_SUCCESS);
    return v;
}

std::vector<std::u16string> Guids(const std::vector<CPowerScheme>& schemes)
{
    std::vector<std::u16string> out;
    for (const auto& s : schemes) out.push_back(s.GetGUID());
    return out;
}

class VistaPowerSchemeUtilsTest : public ::testing::Test {
protected:
    VistaPowerSchemeUtilsTest() { plat::SetClock(&m_clock); }
    ~VistaPowerSchemeUtilsTest() override
    {
        m_utils.CancelPreventSleep();
        plat::SetClock(nullptr);
        plat::PowerClearInjectedFailures();
        plat::SetPowerStatusOverride(std::nullopt);
    }

    // The keep-awake thread ends on its own once the clock passes its deadline,
    // and its last line says so.
    bool AwaitSleepAllowed()
    {
        return m_log->AwaitContains("Calling SetThreadExecutionState to allow sleep.") &&
               !m_utils.SleepPreventer().IsPreventingSleep();
    }
    static std::vector<plat::PowerJournalEntry> Journal()
    {
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
        return entries;
    }

    testsupport::ScopedStateRoot m_root;
    ScopedLogCapture m_log;
    plat::ManualClock m_clock;
    CVistaPowerSchemeUtils m_utils{&m_clock};
};

TEST_F(VistaPowerSchemeUtilsTest, CreatingANewSchemeCopiesTheActiveOneAndWritesOnlyWhatIsSet)
{
    ASSERT_FALSE(m_utils.DoesSchemeExist(kNightText));
    m_utils.SetActivePowerScheme(kHigh);
    m_utils.CreatePowerScheme(NightScheme(), true, true);

    ASSERT_TRUE(m_utils.DoesSchemeExist(kNightText));
    EXPECT_EQ(m_utils.GetActivePowerSchemeID(), kNightText);
    std::u16string description;
    ASSERT_EQ(plat::PowerReadDescription(&kNight, nullptr, nullptr, &description), ERROR_SUCCESS);
    EXPECT_EQ(description, u"Enforced by the server.");

    const CPowerScheme read = m_utils.GetPowerScheme(kNightText);
    EXPECT_EQ(read.GetName(), u"Kestrova Night");
    EXPECT_EQ(read.GetDescription(), u"") << "reading gives no description";
    EXPECT_EQ(read.ACValues().StandbyAfter, 1800);
    EXPECT_EQ(read.DCValues().HibernateAfter, 0);
    EXPECT_EQ(read.ACValues().PCIPowerManagement, 2);
    EXPECT_EQ(read.ACValues().LidCloseAction, 3);
    EXPECT_EQ(read.DCValues().LidCloseAction, 2);
    EXPECT_EQ(read.ACValues().MaximumProcessorState, 90);
    // DoNotChange values keep what the copied (active High performance) scheme had.
    const GUID& high = GUID_MIN_POWER_SAVINGS;
    EXPECT_EQ(static_cast<DWORD>(read.DCValues().PCIPowerManagement),
              DC(high, GUID_PCIEXPRESS_SETTINGS_SUBGROUP, GUID_PCIEXPRESS_ASPM_POLICY));
    EXPECT_EQ(static_cast<DWORD>(read.DCValues().WirelessAdapter),
              DC(high, GUID_WIRELESS_SUBGROUP, GUID_WIRELESS_POWER_SAVING_MODE));
    EXPECT_NE(read.DCValues().WirelessAdapter,
              static_cast<std::int32_t>(DC(GUID_TYPICAL_POWER_SAVINGS, GUID_WIRELESS_SUBGROUP,
                                           GUID_WIRELESS_POWER_SAVING_MODE)))
        << "copied from the active scheme, not from Balanced";
    EXPECT_FALSE(read.GetRequirePasswordOnWake());
    EXPECT_TRUE(m_utils.GetKestrovaManagesScheme(kNightText));
    EXPECT_FALSE(m_utils.GetKestrovaManagesScheme(kBalanced));

    // A scheme read back and written again is the same scheme.
    CPowerScheme again = read;
    m_utils.CreatePowerScheme(again, false, true);
    EXPECT_TRUE(m_utils.GetPowerScheme(kNightText).IsEqual(read));
}

TEST_F(VistaPowerSchemeUtilsTest, AnExistingSchemeGetsNewValuesButKeepsItsName)
{
    CPowerScheme saver = NightScheme(kSaver);
    saver.SetName(u"Renamed by the server");
    saver.ACValues().StandbyAfter = 4242;
    m_utils.CreatePowerScheme(saver, false, false);

    const CPowerScheme read = m_utils.GetPowerScheme(kSaver);
    EXPECT_EQ(read.GetName(), u"Power saver");
    EXPECT_EQ(read.ACValues().StandbyAfter, 4242);
    EXPECT_EQ(m_utils.GetActivePowerSchemeID(), kBalanced);
    EXPECT_FALSE(m_utils.GetKestrovaManagesScheme(kSaver));
    std::vector<CPowerScheme> all;
    m_utils.GetAllPowerSchemes(all);
    EXPECT_EQ(all.size(), 3u) << "no scheme was added";
}

TEST_F(VistaPowerSchemeUtilsTest, AccessDeniedOnAWriteIsLoggedAndSkippedOtherFailuresStopTheCreation)
{
    plat::PowerInjectFailure({"PowerWriteACValueIndex", ERROR_ACCESS_DENIED, GUID_VIDEO_POWERDOWN_TIMEOUT, 1, {}});
    m_utils.CreatePowerScheme(NightScheme(), true, true);
    EXPECT_TRUE(m_log->Contains("Call to PowerWriteACValueIndex(video timeout) failed")) << "logged";
    const CPowerScheme read = m_utils.GetPowerScheme(kNightText);
    EXPECT_EQ(read.DCValues().MonitorsOffAfter, 120);
    EXPECT_EQ(static_cast<DWORD>(read.ACValues().MonitorsOffAfter),
              AC(GUID_TYPICAL_POWER_SAVINGS, GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT))
        << "the denied value stays as copied";
    EXPECT_EQ(read.ACValues().StandbyAfter, 1800) << "later values were written";
    EXPECT_EQ(m_utils.GetActivePowerSchemeID(), kNightText);

    // Any other failure raises; what was written stays, the scheme is neither
    // marked nor activated.
    m_utils.SetActivePowerScheme(kBalanced);
    CPowerScheme second = NightScheme(u"22222222-3333-4444-8555-666666666666");
    plat::PowerInjectFailure({"PowerWriteDCValueIndex", ERROR_GEN_FAILURE, GUID_STANDBY_TIMEOUT, 1, {}});
    try {
        m_utils.CreatePowerScheme(second, true, true);
        FAIL() << "no exception";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_GEN_FAILURE));
    }
    EXPECT_TRUE(m_log->Contains("PowerWriteDCValueIndex(sleep timeout)"));
    EXPECT_TRUE(m_utils.DoesSchemeExist(second.GetGUID()));
    EXPECT_EQ(m_utils.GetPowerScheme(second.GetGUID()).DCValues().MonitorsOffAfter, 120);
    EXPECT_FALSE(m_utils.GetKestrovaManagesScheme(second.GetGUID()));
    EXPECT_EQ(m_utils.GetActivePowerSchemeID(), kBalanced);
}

TEST_F(VistaPowerSchemeUtilsTest, TheManagedMarkerIsAHiddenSettingMadeOnceAndRetriedAfterAFailure)
{
    // A failed set-up raises and is run again whole by the next marker operation.
    plat::PowerInjectFailure({"PowerCreatePossibleSetting", ERROR_GEN_FAILURE, {}, 1, {}});
    EXPECT_THROW(m_utils.GetKestrovaManagesScheme(kBalanced), COSException);
    // Access denied on a set-up step is logged and the set-up goes on.
    plat::PowerInjectFailure({"PowerWriteDescription", ERROR_ACCESS_DENIED, {}, 1, {}});
    EXPECT_FALSE(m_utils.GetKestrovaManagesScheme(kBalanced));
    EXPECT_TRUE(m_log->Contains("Call to PowerWriteDescription failed"));

    const GUID& sub = CVistaPowerSchemeUtils::kKestrovaSubgroup;
    const GUID& set = CVistaPowerSchemeUtils::kKestrovaManagedSetting;
    std::u16string text;
    ASSERT_EQ(plat::PowerReadFriendlyName(nullptr, &sub, nullptr, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Kestrova Subgroup");
    ASSERT_EQ(plat::PowerReadFriendlyName(nullptr, &sub, &set, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Kestrova Scheme Management");
    ASSERT_EQ(plat::PowerReadDescription(nullptr, &sub, &set, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Whether the scheme is managed by Kestrova.");
    ASSERT_EQ(plat::PowerReadPossibleFriendlyName(&sub, &set, 1, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Managed by Kestrova.");
    DWORD attributes = 0;
    ASSERT_EQ(plat::PowerReadSettingAttributes(&sub, &set, &attributes), ERROR_SUCCESS);
    EXPECT_EQ(attributes, POWER_ATTRIBUTE_HIDE);

    // Set-up done: later marker operations do not touch the catalogue again.
    plat::PowerInjectFailure({"PowerCreateSetting", ERROR_GEN_FAILURE, {}, -1, {}});
    CPowerScheme saver = m_utils.GetPowerScheme(kSaver);
    m_utils.SetKestrovaManagesScheme(saver, true);
    EXPECT_TRUE(m_utils.GetKestrovaManagesScheme(kSaver));
    EXPECT_EQ(DC(GUID_MAX_POWER_SAVINGS, sub, set), 1u);
    // Managed means the AC index is 1, whatever the DC index.
    ASSERT_EQ(plat::PowerWriteDCValueIndex(&GUID_MAX_POWER_SAVINGS, &sub, &set, 0), ERROR_SUCCESS);
    EXPECT_TRUE(m_utils.GetKestrovaManagesScheme(kSaver));
    ASSERT_EQ(plat::PowerWriteACValueIndex(&GUID_MAX_POWER_SAVINGS, &sub, &set, 0), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerWriteDCValueIndex(&GUID_MAX_POWER_SAVINGS, &sub, &set, 1), ERROR_SUCCESS);
    EXPECT_FALSE(m_utils.GetKestrovaManagesScheme(kSaver));
}

TEST_F(VistaPowerSchemeUtilsTest, RequirePasswordOnWakeWritesBothIndicesAndReadsTheACOne)
{
    CPowerScheme scheme = NightScheme();
    scheme.SetRequirePasswordOnWake(true);
    m_utils.CreatePowerScheme(scheme, false, false);
    EXPECT_EQ(AC(kNight, NO_SUBGROUP_GUID, GUID_LOCK_CONSOLE_ON_WAKE), 1u);
    EXPECT_EQ(DC(kNight, NO_SUBGROUP_GUID, GUID_LOCK_CONSOLE_ON_WAKE), 1u);
    ASSERT_EQ(plat::PowerWriteDCValueIndex(&kNight, &NO_SUBGROUP_GUID, &GUID_LOCK_CONSOLE_ON_WAKE, 0), ERROR_SUCCESS);
    EXPECT_TRUE(m_utils.GetPowerScheme(kNightText).GetRequirePasswordOnWake());
    scheme.SetRequirePasswordOnWake(false);
    m_utils.CreatePowerScheme(scheme, false, false);
    EXPECT_EQ(AC(kNight, NO_SUBGROUP_GUID, GUID_LOCK_CONSOLE_ON_WAKE), 0u);
    EXPECT_FALSE(m_utils.GetPowerScheme(kNightText).GetRequirePasswordOnWake());
}

TEST_F(VistaPowerSchemeUtilsTest, EnumerationKeepsCreationOrderAndDeletingManagedSchemesSparesTheActiveOne)
{
    const std::u16string a = u"aaaaaaaa-0000-4000-8000-000000000001";
    const std::u16string b = u"0bbbbbbb-0000-4000-8000-000000000002";
    const std::u16string c = u"cccccccc-0000-4000-8000-000000000003";
    m_utils.CreatePowerScheme(NightScheme(a), false, true);
    m_utils.CreatePowerScheme(NightScheme(b), false, false);
    m_utils.CreatePowerScheme(NightScheme(c), true, true);

    std::vector<CPowerScheme> all;
    m_utils.GetAllPowerSchemes(all);
    EXPECT_EQ(Guids(all), (std::vector<std::u16string>{kBalanced, kSaver, kHigh, a, b, c}));
    std::vector<CPowerScheme> managed;
    m_utils.GetManagedPowerSchemes(managed);
    EXPECT_EQ(Guids(managed), (std::vector<std::u16string>{a, c}));

    m_utils.DeleteManagedPowerSchemes();
    EXPECT_TRUE(m_log->Contains("Not deleting scheme " + plat::Utf16ToUtf8(c) + " because it is the active scheme."));
    m_utils.GetAllPowerSchemes(all);
    EXPECT_EQ(Guids(all), (std::vector<std::u16string>{kBalanced, kSaver, kHigh, b, c}));

    // Deleting what is not there is no error; deleting the active scheme is one.
    EXPECT_NO_THROW(m_utils.DeletePowerScheme(a));
    EXPECT_THROW(m_utils.DeletePowerScheme(c), COSException);
    // A failing enumeration is a failure, not an empty machine.
    plat::PowerInjectFailure({"PowerEnumerate", ERROR_GEN_FAILURE, {}, 1, {}});
    EXPECT_THROW(m_utils.GetAllPowerSchemes(all), COSException);
}

TEST_F(VistaPowerSchemeUtilsTest, TheACLineDecidesBatteryAndTheValueBlockInUse)
{
    CPowerScheme scheme = NightScheme();
    m_utils.CreatePowerScheme(scheme, true, false);
    struct Case {
        const char* name;
        BYTE acLine;
        DWORD error;
        bool onBattery;
        bool warns;
    } cases[] = {
        {"on mains", AC_LINE_ONLINE, 0, false, false},
        {"on battery", AC_LINE_OFFLINE, 0, true, false},
        {"status unknown", AC_LINE_UNKNOWN, 0, false, false},
        {"status unreadable", AC_LINE_ONLINE, ERROR_NOT_READY, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->Clear();
        SetStatus(c.acLine, c.error);
        EXPECT_EQ(m_utils.IsOnBatteryPower(), c.onBattery);
        CPowerSchemeValues current;
        current.GetCurrentValues();
        const CPowerScheme stored = m_utils.GetPowerScheme(kNightText);
        EXPECT_TRUE(current.IsEqual(c.onBattery ? stored.DCValues() : stored.ACValues()));
        EXPECT_EQ(current.StandbyAfter, c.onBattery ? 600 : 1800);
        EXPECT_EQ(m_log->Contains("Could not determine AC line power status, system may be using an older AT power "
                                  "supply"),
                  c.warns);
    }
}

TEST_F(VistaPowerSchemeUtilsTest, PreventSleepForSchemeTimeoutTakesTheLongerTimeoutComparedUnsigned)
{
    const std::uint64_t start = m_clock.Monotonic();
    struct Case {
        const char* name;
        BYTE acLine;
        std::int32_t standbyAC, hibernateAC, standbyDC, hibernateDC;
        std::uint64_t seconds;
    } cases[] = {
        {"mains: hibernate is longer", AC_LINE_ONLINE, 1800, 3600, 60, 60, 3600},
        {"battery block on battery", AC_LINE_OFFLINE, 1800, 3600, 900, 300, 900},
        {"-1 is the longest time", AC_LINE_ONLINE, -1, 3600, 60, 60, 0xFFFFFFFFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_utils.CancelPreventSleep();
        CPowerScheme scheme = NightScheme();
        scheme.ACValues().StandbyAfter = c.standbyAC;
        scheme.ACValues().HibernateAfter = c.hibernateAC;
        scheme.DCValues().StandbyAfter = c.standbyDC;
        scheme.DCValues().HibernateAfter = c.hibernateDC;
        m_utils.CreatePowerScheme(scheme, true, false);
        SetStatus(c.acLine);
        // The deadline only grows, so each case starts from a fresh utility.
        CVistaPowerSchemeUtils utils(&m_clock);
        utils.PreventSleepForSchemeTimeout();
        EXPECT_TRUE(utils.SleepPreventer().IsPreventingSleep());
        EXPECT_EQ(utils.SleepPreventer().Deadline(), start + c.seconds * plat::kTicksPerSecond);
    }

    // Both time-outs 0: the thread lets the machine sleep again at once.
    CPowerScheme never = NightScheme();
    never.ACValues().StandbyAfter = 0;
    never.ACValues().HibernateAfter = 0;
    m_utils.CreatePowerScheme(never, true, false);
    SetStatus(AC_LINE_ONLINE);
    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    m_log->Clear(); // the threads of the cases above have ended
    m_utils.PreventSleepForSchemeTimeout();
    ASSERT_TRUE(AwaitSleepAllowed());
    m_utils.CancelPreventSleep();
    const auto journal = Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].detail, "0x80000001");
    EXPECT_EQ(journal[1].detail, "0x00000001");
}

TEST_F(VistaPowerSchemeUtilsTest, TwoPreventSleepCallsKeepTheMachineAwakeUntilTheLaterEnds)
{
    const FILETIME started = m_clock.Now();
    const std::uint64_t waits = m_clock.WaitsStarted();
    m_utils.PreventSleep(60);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(waits + 1)); // the thread waits for the first deadline
    m_clock.AdvanceSeconds(10);
    m_utils.PreventSleep(60);
    m_clock.AdvanceSeconds(55); // the first request has ended
    // The thread wakes at the first deadline and waits again for the later one.
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(waits + 2));
    EXPECT_TRUE(m_utils.SleepPreventer().IsPreventingSleep());
    m_clock.AdvanceSeconds(5);
    ASSERT_TRUE(AwaitSleepAllowed());
    m_utils.CancelPreventSleep();

    const auto journal = Journal();
    ASSERT_EQ(journal.size(), 2u) << "one keep-awake thread";
    EXPECT_EQ(journal[0].detail, "0x80000001");
    EXPECT_EQ(journal[1].detail, "0x00000001");
    EXPECT_EQ(journal[1].time, started + 70 * plat::kTicksPerSecond);
    EXPECT_TRUE(m_log->Contains("Calling SetThreadExecutionState to prevent sleep."));
    EXPECT_TRUE(m_log->Contains("Calling SetThreadExecutionState to allow sleep."));

    // The service cancels a long keep-awake when it stops.
    m_utils.PreventSleep(3600);
    EXPECT_TRUE(m_utils.SleepPreventer().IsPreventingSleep());
    m_utils.CancelPreventSleep();
    EXPECT_FALSE(m_utils.SleepPreventer().IsPreventingSleep());
    EXPECT_EQ(Journal().back().detail, "0x00000001");
}

TEST_F(VistaPowerSchemeUtilsTest, GuidTextsAndFailedReads)
{
    std::u16string text;
    ASSERT_TRUE(GUIDtoWString(GUID_TYPICAL_POWER_SAVINGS, text));
    EXPECT_EQ(text, kBalanced);
    EXPECT_EQ(WStringToGUID(u"381B4222-F694-41F0-9685-FF5BB260DF2E"), GUID_TYPICAL_POWER_SAVINGS);
    for (const char16_t* bad : {u"{381b4222-f694-41f0-9685-ff5bb260df2e}", u"", u"381b4222"}) {
        try {
            WStringToGUID(bad);
            ADD_FAILURE() << "accepted " << plat::Utf16ToUtf8(bad);
        } catch (const COSException& e) {
            EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(RPC_S_INVALID_STRING_UUID));
        }
    }
    EXPECT_THROW(m_utils.GetPowerScheme(u"{" + kBalanced + u"}"), COSException);
    EXPECT_THROW(m_utils.GetPowerScheme(kNightText), COSException) << "no such scheme";

    // A failed read without a last error gives 0, not whatever was there before.
    plat::PowerInjectFailure({"PowerReadACValueIndex", ERROR_GEN_FAILURE, GUID_LIDSWITCH_ACTION, 1, 0u});
    const CPowerScheme read = m_utils.GetPowerScheme(kBalanced);
    EXPECT_EQ(read.ACValues().LidCloseAction, 0);
    EXPECT_EQ(read.DCValues().LidCloseAction, 1);
}

// The active scheme comes from the scheme store's file: a failure names it.
TEST_F(VistaPowerSchemeUtilsTest, AnUnusableSchemeStoreIsNamedWhenTheActiveSchemeCannotBeRead)
{
    const std::string store = plat::PowerSchemeStorePath();
    plat::testing::HostileFiles hostile;
    for (const plat::testing::Hostile kind : plat::testing::kHostileButSize) {
        SCOPED_TRACE(plat::testing::HostileName(kind));
        hostile.Put(store, kind);
        m_log->Clear();
        EXPECT_THROW(m_utils.GetActivePowerSchemeID(), COSException);
        EXPECT_THROW(m_utils.CreateScheme(GUID_TYPICAL_POWER_SAVINGS, u"n", u"d"), COSException);
        EXPECT_TRUE(m_log->Contains("PowerGetActiveScheme failed for the power scheme store " + store))
            << ::testing::PrintToString(m_log->Messages());
        EXPECT_TRUE(hostile.StillThere(store, kind));
    }
    EXPECT_TRUE(hostile.OutsideUntouched());
}

TEST(PowerSchemeUtilsInstance, IsOneProcessWideObject)
{
    testsupport::ScopedStateRoot root;
    IPowerSchemeUtils* utils = GetPowerSchemeUtils();
    ASSERT_NE(utils, nullptr);
    EXPECT_EQ(utils, GetPowerSchemeUtils());
    EXPECT_EQ(utils->GetActivePowerSchemeID(), kBalanced);
}

} // namespace
