#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "platform/base/Clock.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"

using storetest::SanityText;
using testsupport::ScopedLogCapture;

TEST(EventRecord, DefaultsAndSanityChecksInOrder)
{
    CEventRecord event;
    EXPECT_EQ(event.GetTime(), CTimeStamp());
    EXPECT_EQ(event.GetSequenceNumber(), -1);
    EXPECT_EQ(event.GetEventType(), -1);
    EXPECT_EQ(event.GetEventCause(), CauseNone);
    EXPECT_EQ(SanityText([&] { event.SanityTest(); }), "Event type was not specified.");

    event.SetEventType(EventDisplayOn);
    EXPECT_EQ(SanityText([&] { event.SanityTest(); }), "Sequence was not specified.");
    event.SetSequenceNumber(0);
    EXPECT_EQ(SanityText([&] { event.SanityTest(); }), "Sequence was not specified.");
    event.SetSequenceNumber(1);
    EXPECT_EQ(SanityText([&] { event.SanityTest(); }), "Time stamp is invalid.");
    event.SetTime(CTimeStamp(1000, 60));
    EXPECT_NO_THROW(event.SanityTest());

    ScopedLogCapture capture("KestrovaGlobal");
    event.SetTime(CTimeStamp());
    EXPECT_THROW(event.SanityTest(), CQuorlanException);
    EXPECT_TRUE(capture->Contains("tested at CEventRecord::SanityTest; line "));

    event.Clear();
    EXPECT_EQ(event.GetEventType(), -1);
    EXPECT_EQ(event.GetSequenceNumber(), -1);
    EXPECT_EQ(CEventRecord(EventResume, CauseUserWake, CTimeStamp(5, 0)).GetEventCause(), CauseUserWake);
}

TEST(ExceptionRecord, DefaultsAndTheSameChecks)
{
    CExceptionRecord record;
    EXPECT_EQ(record.GetEventType(), EventException);
    EXPECT_EQ(record.GetEventCause(), ExcNone);
    EXPECT_EQ(record.GetSequenceNumber(), -1);
    EXPECT_EQ(record.GetTime(), CTimeStamp());
    EXPECT_EQ(SanityText([&] { record.SanityTest(); }), "Sequence was not specified.");

    CExceptionRecord made(ExcGeneralError, u"user", u"text");
    made.SetSequenceNumber(4);
    made.SetTime(CTimeStamp(1, 0));
    CExceptionRecord copy = made;
    copy.Clear();
    EXPECT_EQ(copy.GetEventType(), EventException);
    EXPECT_EQ(copy.GetEventCause(), ExcNone);
    EXPECT_EQ(copy.GetDescription(), u"");
    EXPECT_EQ(made.GetDescription(), u"text") << "copies do not share their texts";
    EXPECT_EQ(made.GetUser(), u"user");
}

// Texts are cut to 127 and 63 UTF-16 units when read back, never inside a pair.
TEST(ExceptionRecord, SanityTestCutsLongTexts)
{
    const std::u16string pair = u"\U0001F600";
    struct Case {
        std::u16string description, user;
        std::u16string wantDescription, wantUser;
        int warnings;
    };
    const std::u16string d127(127, u'd'), u63(63, u'u');
    const std::vector<Case> cases = {
        {d127, u63, d127, u63, 0},
        {d127 + u"x", u63 + u"x", d127, u63, 2},
        {std::u16string(200, u'd'), u"", d127, u"", 1},
        {std::u16string(126, u'd') + pair, std::u16string(62, u'u') + pair, std::u16string(126, u'd'),
         std::u16string(62, u'u'), 2},
        {std::u16string(125, u'd') + pair, std::u16string(61, u'u') + pair, std::u16string(125, u'd') + pair,
         std::u16string(61, u'u') + pair, 0},
    };
    for (const Case& c : cases) {
        ScopedLogCapture capture("KestrovaGlobal");
        CExceptionRecord record(ExcGeneralError, c.user, c.description);
        record.SetSequenceNumber(1);
        record.SetTime(CTimeStamp(1000, 0));
        record.SanityTest();
        EXPECT_EQ(record.GetDescription(), c.wantDescription) << c.description.size();
        EXPECT_EQ(record.GetUser(), c.wantUser) << c.user.size();
        EXPECT_EQ(static_cast<int>(capture->Lines().size()), c.warnings) << c.description.size();
    }

    ScopedLogCapture capture("KestrovaGlobal");
    CExceptionRecord record(ExcGeneralError, std::u16string(64, u'u'), std::u16string(128, u'd'));
    record.SetSequenceNumber(1);
    record.SetTime(CTimeStamp(1000, 0));
    record.SanityTest();
    const auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_EQ(lines[0].message, "The exception description is longer than the maximum size of 127 characters. "
                                "Truncating the description.");
    EXPECT_EQ(lines[1].message,
              "The exception user name is longer than the maximum size of 63 characters. Truncating the username");
}

TEST(ExceptionRecord, FactoriesGiveCodeUserTextAndTime)
{
    const CTimeStamp at(1199185200, 60);
    const CPowerTimeouts a{300, 600, 1800, 0};
    const CPowerTimeouts b{60, 0, 4294967295u, 7};
    struct Case {
        CExceptionRecord record;
        std::int32_t code;
        std::u16string user, description;
        CTimeStamp time;
    };
    const std::vector<Case> cases = {
        {MakeStateChangeDelayedException(u"DOM\\ann", CPU_STATE_SUSPEND, 2), ExcStateChangeDelayed, u"DOM\\ann",
         u"delayed SUSPEND by 2", {}},
        {MakeStateChangeSkippedException(u"bob", CPU_STATE_HIBERNATE), ExcStateChangeSkipped, u"bob",
         u"skipped HIBERNATE", {}},
        {MakeStateChangeErrorException(CPU_STATE_OFF, 0xC0000005u), ExcStateChangeError, u"",
         u"error 3221225477 changing to OFF", {}},
        {MakeResumeFailedException(at), ExcResumeFailed, u"", u"unable to resume from low power state", at},
        {MakeImproperShutdownException(at), ExcImproperShutdown, u"", u"system was not shutdown properly", at},
        {MakeEnforcedSettingsChangedException(u"ann", a, b), ExcEnforcedSettingsChanged, u"ann",
         u"power settings changed from (display, disk, suspend, hibernate) (300, 600, 1800, 0) to (60, 0, 4294967295, "
         u"7)",
         {}},
        {MakePowerSchemeErrorException(u"ann", u"Büro", 5), ExcPowerSchemeError, u"ann",
         u"error 5 changing to power scheme Büro", {}},
        {MakeStateChangeVetoedException(9), ExcStateChangeVetoed, u"", u"changing to unknown vetoed", {}},
        {MakeOutOfSequenceEventsException(12, 5000000000ll), ExcOutOfSequenceEvents, u"",
         u"found out of sequence events in the event store. removing records from 12 to 5000000000", {}},
        {MakeGeneralErrorException(u"Error creating Monitor thread"), ExcGeneralError, u"",
         u"Error creating Monitor thread", {}},
        {MakeConfigSaveErrorException(u"ann", u"Could not save profile settings to the XML file."), ExcConfigSaveError,
         u"ann", u"Could not save profile settings to the XML file.", {}},
        {MakeScheduleErrorException(u"ann", u"Could not schedule rollup of monitoring data"), ExcScheduleError, u"ann",
         u"Could not schedule rollup of monitoring data", {}},
        {MakeSessionAgentMissingException(), ExcSessionAgentMissing, u"",
         u"Monitoring entered an unknown state since KestrovaSession.exe is not running on client.", {}},
        {MakeDisplayDidNotSleepException(1799, 600), ExcDisplayDidNotSleep, u"",
         u"The display failed to turn off after 29 minutes of idle time although the Windows timeout is 10 minutes.", {}},
        {MakeServiceCrashedException(at), ExcServiceCrashed, u"", u"The client service crashed.", at},
        {MakeIdleStateChangeException(1799, 1800, CPU_STATE_SUSPEND), ExcIdleStateChange, u"",
         u"The Kestrova put the machine to SUSPEND since 29 minutes of idle time were detected and the Windows timeout "
         u"is 30 minutes.",
         {}},
        {MakeVetoedByScriptException(CPU_STATE_STOP), ExcVetoedByScript, u"", u"changing to STOP vetoed by script", {}},
        {MakePowerSettingsChangedException(u"ann", b, a), ExcPowerSettingsChanged, u"ann",
         u"power settings changed from (display, disk, suspend, hibernate) (60, 0, 4294967295, 7) to (300, 600, 1800, "
         u"0)",
         {}},
        {MakeOriginalPowerSchemeException(u"ann", a), ExcOriginalPowerScheme, u"ann",
         u"pre-Kestrova power scheme (display, disk, suspend, hibernate) (300, 600, 1800, 0)", {}},
        {MakeExceptionRecord(ExcSessionAgentRetry, u"DOM\\ann", u""), 24, u"DOM\\ann", u"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.description));
        EXPECT_EQ(c.record.GetEventType(), EventException);
        EXPECT_EQ(c.record.GetEventCause(), c.code);
        EXPECT_EQ(c.record.GetUser(), c.user);
        EXPECT_EQ(c.record.GetDescription(), c.description);
        EXPECT_EQ(c.record.GetTime(), c.time);
        EXPECT_EQ(c.record.GetSequenceNumber(), -1);
    }
}

TEST(ExceptionRecord, PowerTimeoutsInDisplayDiskSuspendHibernateOrder)
{
    CPowerTimeouts block;
    block.Disk = 600;
    block.Display = 300;
    block.Suspend = 1800;
    block.Hibernate = 0;
    EXPECT_EQ(FormatPowerTimeouts(block), u"300, 600, 1800, 0");
}

TEST(ExceptionRecord, SleepNotAsExpectedNamesTheLocalTime)
{
    // ScopedTimeZone also calls tzset, which localtime_r does not do by itself.
    testsupport::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(1199185200)); // 2008-01-01 11:00:00 UTC
    plat::SetClock(&clock);
    const CExceptionRecord record = MakeSleepNotAsExpectedException(1199185200 + 3600);
    plat::SetClock(nullptr);

    EXPECT_EQ(record.GetEventCause(), ExcSleepNotAsExpected);
    EXPECT_EQ(record.GetUser(), u"");
    EXPECT_EQ(record.GetTime(), CTimeStamp());
    EXPECT_EQ(ToUtf8(record.GetDescription()), "system did not sleep as expected at Tuesday, January 01, 2008 13:00:00 +0100");
}
