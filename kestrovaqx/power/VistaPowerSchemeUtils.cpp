#include "kestrovaqx/power/VistaPowerSchemeUtils.h"

#include <algorithm>
#include <string>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/PowerStatus.h"

namespace {

// The scheme store's file is what a failure is about: the log names it.
void ThrowIfActiveSchemeUnknown(const CSourceLocation& loc, DWORD result)
{
    if (result == ERROR_SUCCESS) return;
    ThrowOSError(loc, result, u"Call to PowerGetActiveScheme failed for the power scheme store {0:%S}",
                 plat::PowerSchemeStorePath());
}

} // namespace

namespace {

// One field of a value block and the power setting that holds it.
struct ValueSetting {
    std::int32_t CPowerSchemeValues::*field;
    const GUID* subgroup;
    const GUID* setting;
    const char* text; // names the setting in messages
};

// The four time-outs, always written.
const ValueSetting kTimeouts[] = {
    {&CPowerSchemeValues::DisksOffAfter, &GUID_DISK_SUBGROUP, &GUID_DISK_POWERDOWN_TIMEOUT, "disk timeout"},
    {&CPowerSchemeValues::MonitorsOffAfter, &GUID_VIDEO_SUBGROUP, &GUID_VIDEO_POWERDOWN_TIMEOUT, "video timeout"},
    {&CPowerSchemeValues::StandbyAfter, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, "sleep timeout"},
    {&CPowerSchemeValues::HibernateAfter, &GUID_SLEEP_SUBGROUP, &GUID_HIBERNATE_TIMEOUT, "hibernate timeout"},
};

// The other thirteen, written only when not DoNotChange; in the order they are
// read and written.
const ValueSetting kOthers[] = {
    {&CPowerSchemeValues::WirelessAdapter, &GUID_WIRELESS_SUBGROUP, &GUID_WIRELESS_POWER_SAVING_MODE,
     "wireless adapter power mode"},
    {&CPowerSchemeValues::USBSelectiveSuspend, &GUID_USB_SUBGROUP, &GUID_USB_SELECTIVE_SUSPEND,
     "USB Selective Suspend"},
    {&CPowerSchemeValues::PowerButtonAction, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_POWERBUTTON_ACTION, "power button"},
    {&CPowerSchemeValues::SleepButtonAction, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_SLEEPBUTTON_ACTION, "sleep button"},
    {&CPowerSchemeValues::StartMenuPowerButton, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_USERINTERFACEBUTTON_ACTION,
     "start menu button"},
    {&CPowerSchemeValues::PCIPowerManagement, &GUID_PCIEXPRESS_SETTINGS_SUBGROUP, &GUID_PCIEXPRESS_ASPM_POLICY,
     "PCI Express Link State"},
    {&CPowerSchemeValues::HybridSleep, &GUID_SLEEP_SUBGROUP, &GUID_HIBERNATE_FASTS4_POLICY, "Hybrid Sleep"},
    {&CPowerSchemeValues::MinimumProcessorState, &GUID_PROCESSOR_SETTINGS_SUBGROUP, &GUID_PROCESSOR_THROTTLE_MINIMUM,
     "Minimum Processor State"},
    {&CPowerSchemeValues::MaximumProcessorState, &GUID_PROCESSOR_SETTINGS_SUBGROUP, &GUID_PROCESSOR_THROTTLE_MAXIMUM,
     "Maximum Processor State"},
    {&CPowerSchemeValues::SearchIndexing, &GUID_SEARCH_INDEXING_SUBGROUP, &GUID_INDEXING_POWER_MODE,
     "Indexing Power Mode"},
    {&CPowerSchemeValues::AdaptiveDisplayTimeout, &GUID_VIDEO_SUBGROUP, &GUID_VIDEO_ADAPTIVE_POWERDOWN,
     "adaptive video powerdown"},
    {&CPowerSchemeValues::WhenSharingMedia, &GUID_MULTIMEDIA_SUBGROUP, &GUID_WHEN_SHARING_MEDIA, "media sharing"},
    {&CPowerSchemeValues::LidCloseAction, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_LIDSWITCH_ACTION, "lid switch action"},
};

constexpr const char* kLockText = "require password on wake";
constexpr const char* kManagedText = "Scheme managed by Kestrova";
constexpr const char* kATSupplyWarning =
    "Could not determine AC line power status, system may be using an older AT power supply";

// "PowerReadACValueIndex(disk timeout)".
std::string Message(const char* call, const char* setting) { return std::string(call) + "(" + setting + ")"; }

using ReadCall = DWORD (*)(const GUID*, const GUID*, const GUID*, DWORD*);
using WriteCall = DWORD (*)(const GUID*, const GUID*, const GUID*, DWORD);

// A failed read with a last error raises it; one without leaves the value 0.
std::int32_t ReadValue(ReadCall read, const char* call, const GUID& scheme, const GUID* subgroup, const GUID* setting,
                       const char* text)
{
    DWORD index = 0;
    if (read(&scheme, subgroup, setting, &index) != ERROR_SUCCESS) {
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), Message(call, text).c_str());
        index = 0;
    }
    return static_cast<std::int32_t>(index);
}

std::int32_t ReadACValue(const GUID& scheme, const GUID* subgroup, const GUID* setting, const char* text)
{
    return ReadValue(plat::PowerReadACValueIndex, "PowerReadACValueIndex", scheme, subgroup, setting, text);
}

std::int32_t ReadDCValue(const GUID& scheme, const GUID* subgroup, const GUID* setting, const char* text)
{
    return ReadValue(plat::PowerReadDCValueIndex, "PowerReadDCValueIndex", scheme, subgroup, setting, text);
}

// Access denied is logged and skipped (a policy may lock single settings); any
// other failure with a last error raises it.
void WriteValue(WriteCall write, const char* call, const GUID& scheme, const GUID* subgroup, const GUID* setting,
                std::int32_t value, const char* text)
{
    if (write(&scheme, subgroup, setting, static_cast<DWORD>(value)) == ERROR_SUCCESS) return;
    const DWORD error = plat::GetLastError();
    const std::string message = Message(call, text);
    if (error == ERROR_ACCESS_DENIED)
        LogOSErrorA(QX_HERE, error, message.c_str());
    else
        ThrowOSErrorA(QX_HERE, error, message.c_str());
}

void WriteACValue(const GUID& scheme, const GUID* subgroup, const GUID* setting, std::int32_t value, const char* text)
{
    WriteValue(plat::PowerWriteACValueIndex, "PowerWriteACValueIndex", scheme, subgroup, setting, value, text);
}

void WriteDCValue(const GUID& scheme, const GUID* subgroup, const GUID* setting, std::int32_t value, const char* text)
{
    WriteValue(plat::PowerWriteDCValueIndex, "PowerWriteDCValueIndex", scheme, subgroup, setting, value, text);
}

// A scheme exists when its AC sleep time-out can be read.
bool SchemeExists(const GUID& scheme)
{
    DWORD index = 0;
    return plat::PowerReadACValueIndex(&scheme, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &index) == ERROR_SUCCESS;
}

// A step of the marker set-up: access denied is logged and skipped, any other
// failure raised with the call's name.
void MarkerStep(DWORD result, const char* call)
{
    if (result == ERROR_SUCCESS) return;
    if (result == ERROR_ACCESS_DENIED)
        LogOSErrorA(QX_HERE, plat::GetLastError(), call);
    else
        ThrowOSErrorA(QX_HERE, result, call);
}

// The block for the power source in use: DC when the AC line is offline.
const CPowerSchemeValues& BlockForSource(const CPowerScheme& scheme)
{
    SYSTEM_POWER_STATUS status;
    if (!plat::GetSystemPowerStatus(&status)) {
        LogGlobal(qxlog::Warn(), u"{0:%s}", plat::AnsiToUtf16(kATSupplyWarning));
        return scheme.ACValues();
    }
    return status.ACLineStatus == AC_LINE_OFFLINE ? scheme.DCValues() : scheme.ACValues();
}

} // namespace

bool GUIDtoWString(const GUID& guid, std::u16string& text)
{
    text = plat::UuidToString(guid);
    return true;
}

GUID WStringToGUID(std::u16string_view text)
{
    GUID guid;
    const DWORD status = plat::UuidFromString(text, &guid);
    if (status != RPC_S_OK) {
        ThrowOSErrorA(QX_HERE, status, "WStringToGUID");
        guid = GUID_NULL;
    }
    return guid;
}

IPowerSchemeUtils* GetPowerSchemeUtils()
{
    static CVistaPowerSchemeUtils instance;
    return &instance;
}

void CPowerSchemeValues::GetCurrentValues()
{
    CTraceScope trace(u"CPowerSchemeValues::GetCurrentValues");
    IPowerSchemeUtils* utils = GetPowerSchemeUtils();
    const CPowerScheme scheme = utils->GetPowerScheme(utils->GetActivePowerSchemeID());
    *this = BlockForSource(scheme);
}

CVistaPowerSchemeUtils::CVistaPowerSchemeUtils(plat::IClock* clock) : m_sleepPreventer(clock) {}

CVistaPowerSchemeUtils::~CVistaPowerSchemeUtils() = default;

void CVistaPowerSchemeUtils::SetActivePowerScheme(const std::u16string& guid)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::SetActivePowerScheme", u"guid", guid);
    const GUID scheme = WStringToGUID(guid);
    ThrowOSErrorA(QX_HERE, plat::PowerSetActiveScheme(&scheme), "PowerSetActiveScheme");
}

void CVistaPowerSchemeUtils::CreatePowerScheme(const CPowerScheme& scheme, bool setActive, bool managed)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::CreatePowerScheme", u"guid", scheme.GetGUID());
    const GUID guid = WStringToGUID(scheme.GetGUID());
    if (!SchemeExists(guid)) CreateScheme(guid, scheme.GetName(), scheme.GetDescription());

    const CPowerSchemeValues& ac = scheme.ACValues();
    const CPowerSchemeValues& dc = scheme.DCValues();
    for (const ValueSetting& v : kTimeouts) {
        WriteDCValue(guid, v.subgroup, v.setting, dc.*v.field, v.text);
        WriteACValue(guid, v.subgroup, v.setting, ac.*v.field, v.text);
    }
    for (const ValueSetting& v : kOthers) {
        if (dc.*v.field != CPowerSchemeValues::DoNotChange) WriteDCValue(guid, v.subgroup, v.setting, dc.*v.field, v.text);
        if (ac.*v.field != CPowerSchemeValues::DoNotChange) WriteACValue(guid, v.subgroup, v.setting, ac.*v.field, v.text);
    }
    SetLockOnResume(scheme);
    SetKestrovaManagesScheme(scheme, managed);
    if (setActive) SetActivePowerScheme(scheme.GetGUID());
}

void CVistaPowerSchemeUtils::CreateScheme(const GUID& guid, const std::u16string& name, const std::u16string& description)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::CreateScheme", u"name", name);
    GUID active = GUID_NULL;
    ThrowIfActiveSchemeUnknown(QX_HERE, plat::PowerGetActiveScheme(&active));
    if (active == GUID_NULL) ThrowSanityFailureA(QX_HERE, "Received a NULL GUID for the active power scheme.");

    if (!SchemeExists(guid)) {
        GUID target = guid;
        const DWORD result = plat::PowerDuplicateScheme(&active, &target);
        if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS && result != 774)
            ThrowOSErrorA(QX_HERE, plat::GetLastError(), "PowerDuplicateScheme");
    }
    if (plat::PowerWriteFriendlyName(&guid, nullptr, nullptr, name) != ERROR_SUCCESS)
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), "PowerWriteFriendlyName");
    if (plat::PowerWriteDescription(&guid, nullptr, nullptr, description) != ERROR_SUCCESS)
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), "PowerWriteDescription");
}

void CVistaPowerSchemeUtils::SetLockOnResume(const CPowerScheme& scheme)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::SetLockOnResume", u"guid", scheme.GetGUID());
    const GUID guid = WStringToGUID(scheme.GetGUID());
    const std::int32_t value = scheme.GetRequirePasswordOnWake() ? 1 : 0;
    WriteDCValue(guid, &NO_SUBGROUP_GUID, &GUID_LOCK_CONSOLE_ON_WAKE, value, kLockText);
    WriteACValue(guid, &NO_SUBGROUP_GUID, &GUID_LOCK_CONSOLE_ON_WAKE, value, kLockText);
}

std::u16string CVistaPowerSchemeUtils::GetActivePowerSchemeID()
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::GetActivePowerSchemeID");
    GUID active = GUID_NULL;
    ThrowIfActiveSchemeUnknown(QX_HERE, plat::PowerGetActiveScheme(&active));
    if (active == GUID_NULL) ThrowSanityFailureA(QX_HERE, "Received a NULL GUID for the active power scheme.");
    std::u16string text;
    if (!GUIDtoWString(active, text)) ThrowOSErrorA(QX_HERE, plat::GetLastError(), "GUIDtoWString");
    if (text.empty()) ThrowSanityFailureA(QX_HERE, "Converting the GUID produced an empty string.");
    return text;
}

CPowerScheme CVistaPowerSchemeUtils::GetPowerScheme(const std::u16string& guidText)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::GetPowerScheme", u"guid", guidText);
    const GUID guid = WStringToGUID(guidText);
    CPowerScheme scheme;
    scheme.SetGUID(guidText);
    CPowerSchemeValues& ac = scheme.ACValues();
    CPowerSchemeValues& dc = scheme.DCValues();
    for (const ValueSetting& v : kTimeouts) {
        dc.*v.field = ReadDCValue(guid, v.subgroup, v.setting, v.text);
        ac.*v.field = ReadACValue(guid, v.subgroup, v.setting, v.text);
    }
    std::u16string name;
    if (plat::PowerReadFriendlyName(&guid, nullptr, nullptr, &name) != ERROR_SUCCESS)
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), "PowerReadFriendlyName");
    scheme.SetName(name);
    scheme.SetRequirePasswordOnWake(ReadACValue(guid, &NO_SUBGROUP_GUID, &GUID_LOCK_CONSOLE_ON_WAKE, kLockText) == 1);
    for (const ValueSetting& v : kOthers) {
        dc.*v.field = ReadDCValue(guid, v.subgroup, v.setting, v.text);
        ac.*v.field = ReadACValue(guid, v.subgroup, v.setting, v.text);
    }
    return scheme;
}

void CVistaPowerSchemeUtils::GetAllPowerSchemes(std::vector<CPowerScheme>& schemes)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::GetAllPowerSchemes");
    schemes.clear();
    std::vector<std::u16string> texts;
    for (DWORD index = 0;; ++index) {
        GUID guid;
        const DWORD result = plat::PowerEnumerate(ACCESS_SCHEME, nullptr, index, &guid);
        if (result == ERROR_NO_MORE_ITEMS) break;
        // Any other failure is one, not the end of the list: an incomplete list
        // would let callers take schemes for absent.
        if (result != ERROR_SUCCESS) {
            ThrowOSErrorA(QX_HERE, result, "PowerEnumerate");
            break;
        }
        std::u16string text;
        if (!GUIDtoWString(guid, text)) ThrowOSErrorA(QX_HERE, plat::GetLastError(), "GUIDtoWString");
        texts.push_back(std::move(text));
    }
    for (const std::u16string& text : texts) schemes.push_back(GetPowerScheme(text));
}

void CVistaPowerSchemeUtils::DeletePowerScheme(const std::u16string& guidText)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::DeletePowerScheme", u"guid", guidText);
    const GUID guid = WStringToGUID(guidText);
    const DWORD result = plat::PowerDeleteScheme(&guid);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), "DeletePowerScheme");
}

void CVistaPowerSchemeUtils::DeleteManagedPowerSchemes()
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::DeleteManagedPowerSchemes");
    std::vector<CPowerScheme> managed;
    GetManagedPowerSchemes(managed);
    const std::u16string active = GetActivePowerSchemeID();
    for (const CPowerScheme& scheme : managed) {
        if (plat::EqualsNoCase(scheme.GetGUID(), active)) {
            Log(qxlog::Warn(), u"Not deleting scheme {0:%s} because it is the active scheme.", active);
            continue;
        }
        DeletePowerScheme(scheme.GetGUID());
    }
}

void CVistaPowerSchemeUtils::GetManagedPowerSchemes(std::vector<CPowerScheme>& schemes)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::GetManagedPowerSchemes");
    InitKestrovaPowerSettings();
    std::vector<CPowerScheme> all;
    GetAllPowerSchemes(all);
    schemes.clear();
    for (CPowerScheme& scheme : all)
        if (GetKestrovaManagesScheme(scheme.GetGUID())) schemes.push_back(std::move(scheme));
}

bool CVistaPowerSchemeUtils::GetKestrovaManagesScheme(const std::u16string& guidText)
{
    InitKestrovaPowerSettings();
    const GUID guid = WStringToGUID(guidText);
    return ReadACValue(guid, &kKestrovaSubgroup, &kKestrovaManagedSetting, kManagedText) == 1;
}

void CVistaPowerSchemeUtils::SetKestrovaManagesScheme(const CPowerScheme& scheme, bool managed)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::SetKestrovaManagesScheme", u"guid", scheme.GetGUID());
    InitKestrovaPowerSettings();
    const GUID guid = WStringToGUID(scheme.GetGUID());
    const std::int32_t value = managed ? 1 : 0;
    WriteACValue(guid, &kKestrovaSubgroup, &kKestrovaManagedSetting, value, kManagedText);
    WriteDCValue(guid, &kKestrovaSubgroup, &kKestrovaManagedSetting, value, kManagedText);
}

void CVistaPowerSchemeUtils::InitKestrovaPowerSettings()
{
    // Two first marker operations at once run the set-up once; a raise leaves
    // m_initialised false, so the next operation runs it again.
    std::lock_guard<std::mutex> guard(m_initLock);
    if (m_initialised) return;
    CTraceScope trace(u"CVistaPowerSchemeUtils::InitKestrovaPowerSettings");

    // The power-setting interface is linked in; there is no library to load.
    m_attributeWriter = &plat::PowerWriteSettingAttributes;

    const GUID* subgroup = &kKestrovaSubgroup;
    const GUID* setting = &kKestrovaManagedSetting;
    const DWORD created = plat::PowerCreateSetting(subgroup, subgroup);
    if (created != ERROR_SUCCESS && created != ERROR_ACCESS_DENIED && created != ERROR_ALREADY_EXISTS)
        ThrowOSErrorA(QX_HERE, created, "PowerCreateSetting");

    MarkerStep(plat::PowerWriteDescription(nullptr, subgroup, nullptr, u"Settings managed by Kestrova."),
               "PowerWriteDescription");
    MarkerStep(plat::PowerWriteFriendlyName(nullptr, subgroup, nullptr, u"Kestrova Subgroup"), "PowerWriteFriendlyName");
    MarkerStep(plat::PowerWriteDescription(nullptr, subgroup, setting, u"Whether the scheme is managed by Kestrova."),
               "PowerWriteDescription");
    MarkerStep(plat::PowerWriteFriendlyName(nullptr, subgroup, setting, u"Kestrova Scheme Management"),
               "PowerWriteFriendlyName");

    MarkerStep(plat::PowerCreatePossibleSetting(subgroup, setting, 0), "PowerCreatePossibleSetting");
    MarkerStep(plat::PowerCreatePossibleSetting(subgroup, setting, 1), "PowerCreatePossibleSetting");
    MarkerStep(plat::PowerWritePossibleFriendlyName(subgroup, setting, 0, u"Not managed by Kestrova."),
               "PowerWritePossibleFriendlyName");
    MarkerStep(plat::PowerWritePossibleFriendlyName(subgroup, setting, 1, u"Managed by Kestrova."),
               "PowerWritePossibleFriendlyName");

    for (const GUID* scheme : {&GUID_MAX_POWER_SAVINGS, &GUID_MIN_POWER_SAVINGS, &GUID_TYPICAL_POWER_SAVINGS}) {
        MarkerStep(plat::PowerWriteDCDefaultIndex(scheme, subgroup, setting, 0), "PowerWriteDCDefaultIndex");
        MarkerStep(plat::PowerWriteACDefaultIndex(scheme, subgroup, setting, 0), "PowerWriteACDefaultIndex");
    }
    MarkerStep(m_attributeWriter(subgroup, setting, POWER_ATTRIBUTE_HIDE), "PowerWriteSettingAttributes");
    m_initialised = true;
}

bool CVistaPowerSchemeUtils::IsOnBatteryPower()
{
    SYSTEM_POWER_STATUS status;
    if (!plat::GetSystemPowerStatus(&status)) {
        LogGlobal(qxlog::Warn(), u"{0:%s}", plat::AnsiToUtf16(kATSupplyWarning));
        return false;
    }
    return status.ACLineStatus == AC_LINE_OFFLINE;
}

bool CVistaPowerSchemeUtils::DoesSchemeExist(const std::u16string& guid)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::DoesSchemeExist", u"guid", guid);
    return SchemeExists(WStringToGUID(guid));
}

void CVistaPowerSchemeUtils::PreventSleepForSchemeTimeout()
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::PreventSleepForSchemeTimeout");
    const CPowerScheme scheme = GetPowerScheme(GetActivePowerSchemeID());
    const CPowerSchemeValues& values = IsOnBatteryPower() ? scheme.DCValues() : scheme.ACValues();
    // Compared as unsigned: a stored -1 is the longest time, not "less than never".
    PreventSleep(std::max(static_cast<std::uint32_t>(values.StandbyAfter),
                          static_cast<std::uint32_t>(values.HibernateAfter)));
}

void CVistaPowerSchemeUtils::PreventSleep(std::uint32_t seconds) { m_sleepPreventer.PreventSleep(seconds); }

void CVistaPowerSchemeUtils::CancelPreventSleep() { m_sleepPreventer.Cancel(); }
