#pragma once
// One notable incident (an "exception" throughout the system): a row of
// exception_new. The factories below build every kind the system records, with
// its code and its text.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrovaqx/Store/EventRecord.h"

enum ExceptionCode : std::int32_t {
    ExcStateChangeDelayed = 0,
    ExcStateChangeSkipped = 1,
    ExcStateChangeError = 2,
    ExcResumeFailed = 3,
    ExcImproperShutdown = 4,
    ExcSleepNotAsExpected = 5,
    ExcEnforcedSettingsChanged = 6,
    ExcPowerSchemeError = 7,
    ExcStateChangeVetoed = 8,
    ExcOutOfSequenceEvents = 9,
    ExcGeneralError = 11,
    ExcConfigSaveError = 12,
    ExcScheduleError = 13,
    ExcSessionAgentMissing = 15,
    ExcDisplayDidNotSleep = 16,
    ExcServiceCrashed = 17,
    ExcIdleStateChange = 18,
    ExcVetoedByScript = 19,
    ExcScriptError = 20,
    ExcWakeUpFailed1 = 21,
    ExcWakeUpFailed2 = 22,
    ExcWakeUpFailed3 = 23,
    ExcSessionAgentRetry = 24,
    ExcSessionAgentRelaunched = ExcSessionAgentRetry, // the session proxy's name for it
    ExcPowerSettingsChanged = 25,
    ExcOriginalPowerScheme = 26,
    ExcCounterMissing = 27,
    ExcInventoryError = 28,
    ExcProtectedAppNoAction = 1099,
    ExcProtectedAppRunning = 1100,
    ExcProtectedAppActed = 1102,
    ExcProtectedAppHandled = ExcProtectedAppActed, // application protection's name for it
    ExcNone = 20000,
};

class CExceptionRecord : public CEventRecord {
public:
    // The longest texts a record keeps once read back, in UTF-16 units.
    static constexpr std::size_t kMaxDescription = 127;
    static constexpr std::size_t kMaxUser = 63;

    // Type 2000, code 20000, sequence -1, time 0, offset not set, empty texts.
    CExceptionRecord();
    CExceptionRecord(std::int32_t code, std::u16string user, std::u16string description);
    ~CExceptionRecord() override = default;
    CExceptionRecord(const CExceptionRecord&) = default;
    CExceptionRecord& operator=(const CExceptionRecord&) = default;

    void Clear() override;
    // The event record's checks, then cuts a long description or user name to
    // its limit (never inside a surrogate pair) with a warning.
    void SanityTest() override;

    std::u16string GetDescription() const { return m_description; }
    void SetDescription(std::u16string description) { m_description = std::move(description); }
    std::u16string GetUser() const { return m_user; }
    void SetUser(std::u16string user) { m_user = std::move(user); }

private:
    std::u16string m_description;
    std::u16string m_user;
};

// The four time-outs of one power source, in seconds (0 = never).
struct CPowerTimeouts {
    std::uint32_t Display = 0;
    std::uint32_t Disk = 0;
    std::uint32_t Suspend = 0;
    std::uint32_t Hibernate = 0;
};

// "display, disk, suspend, hibernate".
std::u16string FormatPowerTimeouts(const CPowerTimeouts& timeouts);

CExceptionRecord MakeExceptionRecord(std::int32_t code, std::u16string user, std::u16string description);

// Records without a time stamp are stamped with the current time when saved.
CExceptionRecord MakeStateChangeDelayedException(std::u16string user, std::int32_t targetState, std::int32_t hours);
CExceptionRecord MakeStateChangeSkippedException(std::u16string user, std::int32_t targetState);
CExceptionRecord MakeStateChangeErrorException(std::int32_t targetState, std::uint32_t error);
CExceptionRecord MakeResumeFailedException(const CTimeStamp& time);
CExceptionRecord MakeImproperShutdownException(const CTimeStamp& time);
// The expected time (seconds since 1970) in local time, long date and time form.
CExceptionRecord MakeSleepNotAsExpectedException(std::int64_t expectedTime);
CExceptionRecord MakeEnforcedSettingsChangedException(std::u16string user, const CPowerTimeouts& expected,
                                                      const CPowerTimeouts& found);
CExceptionRecord MakePowerSchemeErrorException(std::u16string user, std::u16string_view schemeName, std::uint32_t error);
CExceptionRecord MakeStateChangeVetoedException(std::int32_t targetState);
CExceptionRecord MakeOutOfSequenceEventsException(std::int64_t first, std::int64_t last);
CExceptionRecord MakeGeneralErrorException(std::u16string text);
CExceptionRecord MakeConfigSaveErrorException(std::u16string user, std::u16string text);
CExceptionRecord MakeScheduleErrorException(std::u16string user, std::u16string text);
CExceptionRecord MakeSessionAgentMissingException();
CExceptionRecord MakeDisplayDidNotSleepException(std::uint32_t idleSeconds, std::uint32_t timeoutSeconds);
CExceptionRecord MakeServiceCrashedException(const CTimeStamp& time);
CExceptionRecord MakeIdleStateChangeException(std::uint32_t idleSeconds, std::uint32_t timeoutSeconds,
                                              std::int32_t targetState);
CExceptionRecord MakeVetoedByScriptException(std::int32_t targetState);
CExceptionRecord MakePowerSettingsChangedException(std::u16string user, const CPowerTimeouts& previous,
                                                   const CPowerTimeouts& current);
CExceptionRecord MakeOriginalPowerSchemeException(std::u16string user, const CPowerTimeouts& timeouts);
