#include "kestrovaqx/Store/ExceptionRecord.h"

#include "common/ErrorReporting.h"
#include "common/IntlHelper/DateTimeFormatter.h"
#include "common/QXLog.h"
#include "platform/base/Text.h"

namespace {

std::u16string Format(std::u16string_view format, const auto&... args)
{
    return CStringFormatter::Shared().Format(format, args...);
}

CExceptionRecord MakeSettingsChanged(std::int32_t code, std::u16string user, const CPowerTimeouts& from,
                                     const CPowerTimeouts& to)
{
    return CExceptionRecord(code, std::move(user),
                            Format(u"power settings changed from (display, disk, suspend, hibernate) ({0:%s}) to ({1:%s})",
                                   FormatPowerTimeouts(from), FormatPowerTimeouts(to)));
}

CExceptionRecord Stamped(CExceptionRecord record, const CTimeStamp& time)
{
    record.SetTime(time);
    return record;
}

} // namespace

CExceptionRecord::CExceptionRecord() { CExceptionRecord::Clear(); }

CExceptionRecord::CExceptionRecord(std::int32_t code, std::u16string user, std::u16string description)
    : CEventRecord(EventException, code, CTimeStamp()), m_description(std::move(description)), m_user(std::move(user))
{
}

void CExceptionRecord::Clear()
{
    CEventRecord::Clear();
    SetEventType(EventException);
    SetEventCause(ExcNone);
    m_description.clear();
    m_user.clear();
}

void CExceptionRecord::SanityTest()
{
    CEventRecord::SanityTest();
    if (m_description.size() > kMaxDescription) {
        LogGlobal(qxlog::Warn(),
                  u"The exception description is longer than the maximum size of {0:%i} characters. Truncating the "
                  u"description.",
                  static_cast<std::int32_t>(kMaxDescription));
        m_description = std::u16string(plat::CutToUnits(m_description, kMaxDescription));
    }
    if (m_user.size() > kMaxUser) {
        LogGlobal(qxlog::Warn(),
                  u"The exception user name is longer than the maximum size of {0:%i} characters. Truncating the "
                  u"username",
                  static_cast<std::int32_t>(kMaxUser));
        m_user = std::u16string(plat::CutToUnits(m_user, kMaxUser));
    }
}

std::u16string FormatPowerTimeouts(const CPowerTimeouts& timeouts)
{
    return Format(u"{0:%u}, {1:%u}, {2:%u}, {3:%u}", timeouts.Display, timeouts.Disk, timeouts.Suspend,
                  timeouts.Hibernate);
}

CExceptionRecord MakeExceptionRecord(std::int32_t code, std::u16string user, std::u16string description)
{
    return CExceptionRecord(code, std::move(user), std::move(description));
}

CExceptionRecord MakeStateChangeDelayedException(std::u16string user, std::int32_t targetState, std::int32_t hours)
{
    return CExceptionRecord(ExcStateChangeDelayed, std::move(user),
                            Format(u"delayed {0:%S} by {1:%d}", CpuStateToString(targetState), hours));
}

CExceptionRecord MakeStateChangeSkippedException(std::u16string user, std::int32_t targetState)
{
    return CExceptionRecord(ExcStateChangeSkipped, std::move(user),
                            Format(u"skipped {0:%S}", CpuStateToString(targetState)));
}

CExceptionRecord MakeStateChangeErrorException(std::int32_t targetState, std::uint32_t error)
{
    return CExceptionRecord(ExcStateChangeError, {},
                            Format(u"error {0:%lu} changing to {1:%S}", error, CpuStateToString(targetState)));
}

CExceptionRecord MakeResumeFailedException(const CTimeStamp& time)
{
    return Stamped(CExceptionRecord(ExcResumeFailed, {}, u"unable to resume from low power state"), time);
}

CExceptionRecord MakeImproperShutdownException(const CTimeStamp& time)
{
    return Stamped(CExceptionRecord(ExcImproperShutdown, {}, u"system was not shutdown properly"), time);
}

CExceptionRecord MakeEnforcedSettingsChangedException(std::u16string user, const CPowerTimeouts& expected,
                                                      const CPowerTimeouts& found)
{
    return MakeSettingsChanged(ExcEnforcedSettingsChanged, std::move(user), expected, found);
}

CExceptionRecord MakePowerSchemeErrorException(std::u16string user, std::u16string_view schemeName, std::uint32_t error)
{
    return CExceptionRecord(ExcPowerSchemeError, std::move(user),
                            Format(u"error {0:%lu} changing to power scheme {1:%s}", error, schemeName));
}

CExceptionRecord MakeStateChangeVetoedException(std::int32_t targetState)
{
    return CExceptionRecord(ExcStateChangeVetoed, {}, Format(u"changing to {0:%S} vetoed", CpuStateToString(targetState)));
}

CExceptionRecord MakeOutOfSequenceEventsException(std::int64_t first, std::int64_t last)
{
    return CExceptionRecord(
        ExcOutOfSequenceEvents, {},
        Format(u"found out of sequence events in the event store. removing records from {0:%I64i} to {1:%I64i}", first,
               last));
}

CExceptionRecord MakeGeneralErrorException(std::u16string text)
{
    return CExceptionRecord(ExcGeneralError, {}, std::move(text));
}

CExceptionRecord MakeConfigSaveErrorException(std::u16string user, std::u16string text)
{
    return CExceptionRecord(ExcConfigSaveError, std::move(user), std::move(text));
}

CExceptionRecord MakeScheduleErrorException(std::u16string user, std::u16string text)
{
    return CExceptionRecord(ExcScheduleError, std::move(user), std::move(text));
}

CExceptionRecord MakeSessionAgentMissingException()
{
    return CExceptionRecord(ExcSessionAgentMissing, {},
                            u"Monitoring entered an unknown state since KestrovaSession.exe is not running on client.");
}

CExceptionRecord MakeDisplayDidNotSleepException(std::uint32_t idleSeconds, std::uint32_t timeoutSeconds)
{
    return CExceptionRecord(ExcDisplayDidNotSleep, {},
                            Format(u"The display failed to turn off after {0:%u} minutes of idle time although the "
                                   u"Windows timeout is {1:%u} minutes.",
                                   idleSeconds / 60, timeoutSeconds / 60));
}

CExceptionRecord MakeServiceCrashedException(const CTimeStamp& time)
{
    return Stamped(CExceptionRecord(ExcServiceCrashed, {}, u"The client service crashed."), time);
}

CExceptionRecord MakeIdleStateChangeException(std::uint32_t idleSeconds, std::uint32_t timeoutSeconds,
                                              std::int32_t targetState)
{
    return CExceptionRecord(ExcIdleStateChange, {},
                            Format(u"The Kestrova put the machine to {0:%S} since {1:%u} minutes of idle time were "
                                   u"detected and the Windows timeout is {2:%u} minutes.",
                                   CpuStateToString(targetState), idleSeconds / 60, timeoutSeconds / 60));
}

CExceptionRecord MakeVetoedByScriptException(std::int32_t targetState)
{
    return CExceptionRecord(ExcVetoedByScript, {},
                            Format(u"changing to {0:%S} vetoed by script", CpuStateToString(targetState)));
}

CExceptionRecord MakePowerSettingsChangedException(std::u16string user, const CPowerTimeouts& previous,
                                                   const CPowerTimeouts& current)
{
    return MakeSettingsChanged(ExcPowerSettingsChanged, std::move(user), previous, current);
}

CExceptionRecord MakeOriginalPowerSchemeException(std::u16string user, const CPowerTimeouts& timeouts)
{
    return CExceptionRecord(ExcOriginalPowerScheme, std::move(user),
                            Format(u"pre-Kestrova power scheme (display, disk, suspend, hibernate) ({0:%s})",
                                   FormatPowerTimeouts(timeouts)));
}

CExceptionRecord MakeSleepNotAsExpectedException(std::int64_t expectedTime)
{
    const CDateTimeFormatter formatter;
    return CExceptionRecord(ExcSleepNotAsExpected, {},
                            Format(u"system did not sleep as expected at {0:%s} {1:%s}",
                                   formatter.FormatDateTime(2, expectedTime), formatter.GetTimeZone()));
}
