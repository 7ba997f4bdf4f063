#include "kestrovaqx/config/XmlConfigWriter.h"

#include <sstream>

#include "common/AtomicFile.h"
#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "common/XMLSerializeHelpers.h"
#include "kestrovaqx/config/TimeOfDay.h"

namespace {

using Stream = CXmlConfigWriter::Stream;

constexpr char16_t kLineEnd = u'\n';

void StartTag(std::u16string_view name, Stream& out) { out << u'<' << name << u'>' << kLineEnd; }
void EndTag(std::u16string_view name, Stream& out) { out << u"</" << name << u'>' << kLineEnd; }

// `value` is written as it stands: callers escape texts, numbers need nothing.
void Leaf(std::u16string_view name, std::u16string_view value, Stream& out)
{
    out << u"\t<" << name << u'>' << value << u"</" << name << u'>' << kLineEnd;
}

void TextLeaf(std::u16string_view name, std::u16string_view text, Stream& out)
{
    Leaf(name, CXmlConfigWriter::EscapeText(text), out);
}

void BoolLeaf(std::u16string_view name, bool value, Stream& out) { Leaf(name, value ? u"true" : u"false", out); }

void SignedLeaf(std::u16string_view name, std::int32_t value, Stream& out) { Leaf(name, IntToString(value), out); }

void UnsignedLeaf(std::u16string_view name, std::int32_t value, Stream& out)
{
    Leaf(name, UIntToString(static_cast<std::uint32_t>(value)), out);
}

// The start tag with its one attribute on a line of its own.
void StartTagWithName(std::u16string_view element, std::u16string_view name, Stream& out)
{
    out << u'<' << element << u" Name=\"" << CXmlConfigWriter::EscapeAttribute(name) << u"\">" << kLineEnd;
}

// Whole units, a remainder counting as one more: a time-out of 30 seconds must
// not come back as "never", nor a log size of 100 bytes as nothing.
std::uint32_t WholeUnitsRoundedUp(std::int32_t value, std::uint32_t unit)
{
    const auto v = static_cast<std::uint32_t>(value);
    return v / unit + (v % unit != 0 ? 1u : 0u);
}

void MinutesLeaf(std::u16string_view name, std::int32_t seconds, Stream& out)
{
    Leaf(name, UIntToString(WholeUnitsRoundedUp(seconds, 60)), out);
}

std::u16string TwoDigits(std::uint32_t value)
{
    std::u16string text = UIntToString(value);
    if (text.size() < 2) text.insert(text.begin(), u'0');
    return text;
}

std::u16string MapStateToXMLString(std::int32_t state)
{
    static constexpr std::u16string_view kStates[] = {u"Off", u"Standby", u"Hibernate", u"Adaptive", u"Reboot"};
    if (state < 0 || state >= static_cast<std::int32_t>(std::size(kStates)))
        ThrowSanityFailure(QX_HERE, u"Unrecognized brindle state of {0:%i}", state);
    return std::u16string(kStates[state]);
}

// Replaces every character of `from` in `text` by its reference.
std::u16string ReplaceWithReferences(std::u16string text, std::u16string_view from)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (from.find(c) == std::u16string_view::npos) {
            out.push_back(c);
        } else {
            out += u"&#";
            out += UIntToString(c);
            out.push_back(u';');
        }
    }
    return out;
}

} // namespace

std::u16string CXmlConfigWriter::EscapeText(std::u16string_view text)
{
    // A CR as it stands would be read back as a line end of the file and lost.
    return ReplaceWithReferences(XMLSerializeHelpers::EscapeXMLString(text), u"\r");
}

std::u16string CXmlConfigWriter::EscapeAttribute(std::u16string_view value)
{
    return ReplaceWithReferences(XMLSerializeHelpers::EscapeXMLString(value), u"\t\r\n");
}

void CXmlConfigWriter::WriteConfig(const CClientConfig& config, std::int32_t encoding, Stream& out) const
{
    CTraceScope trace(u"CXmlConfigWriter::WriteConfig");
    switch (encoding) {
    case Utf8: out << u"<?xml version=\"1.0\" encoding=\"utf-8\"?>" << kLineEnd; break;
    case Utf16: out << u"<?xml version=\"1.0\" encoding=\"utf-16\"?>" << kLineEnd; break;
    default: ThrowSanityFailure(QX_HERE, u"Unrecognized encoding of value of {0:%i}", encoding);
    }
    StartTag(u"ClientConfiguration", out);
    if (config.TraceLog) WriteTrace(*config.TraceLog, out);
    if (config.Monitoring) WriteMonitoring(*config.Monitoring, out);
    if (config.Profile) WriteProfile(*config.Profile, out);
    if (config.AppProtection) WriteAppProtection(*config.AppProtection, out);
    if (config.WakeUp) WriteWakeUpSettings(*config.WakeUp, out);
    if (!config.Scripts.empty()) WriteScripts(config.Scripts, out);
    EndTag(u"ClientConfiguration", out);
}

void CXmlConfigWriter::WriteConfigFile(const CClientConfig& config, const std::u16string& path) const
{
    CTraceScope trace(u"CXmlConfigWriter::WriteConfigFile");
    std::basic_ostringstream<char16_t> document;
    WriteConfig(config, Utf8, document);
    const std::u16string text = std::move(document).str();
    std::u16string withCrLf;
    withCrLf.reserve(text.size() + text.size() / 16);
    for (char16_t c : text) {
        if (c == u'\n') withCrLf.push_back(u'\r');
        withCrLf.push_back(c);
    }
    WriteFileAtomically(path, ToUtf8(withCrLf));
    Log(qxlog::Debug(), u"Wrote the configuration to {0:%s}.", path);
}

void CXmlConfigWriter::WriteTrace(const CTraceLogSettings& settings, Stream& out) const
{
    static constexpr std::u16string_view kLevels[] = {u"Error", u"Warning", u"Info", u"Trace"};
    const std::int32_t level = settings.GetLevel();
    if (level < 0 || level >= static_cast<std::int32_t>(std::size(kLevels)))
        ThrowSanityFailure(QX_HERE, u"Unexpected trace level of {0:%i}.", level);
    StartTag(u"TraceLogging", out);
    SignedLeaf(u"ID", settings.GetId(), out);
    Leaf(u"Level", kLevels[level], out);
    Leaf(u"LogSizeLimitKb", UIntToString(WholeUnitsRoundedUp(settings.GetLogSizeLimit(), 1024)), out);
    UnsignedLeaf(u"LogCountLimit", settings.GetLogCountLimit(), out);
    EndTag(u"TraceLogging", out);
}

void CXmlConfigWriter::WriteMonitoring(const CMonitorSettings& settings, Stream& out) const
{
    StartTag(u"Monitoring", out);
    SignedLeaf(u"ID", settings.GetId(), out);
    BoolLeaf(u"Enabled", settings.IsEnabled(), out);
    BoolLeaf(u"CollectUserActivityData", settings.GetCollectUserActivityData(), out);
    Leaf(u"DetailType", settings.IsHourlyDetail() ? u"Hourly" : u"Daily", out);
    BoolLeaf(u"SendDataToServer", settings.GetSendDataToServer(), out);
    FILETIME sendTime = 0;
    settings.GetSendDataTime(sendTime);
    std::uint8_t hour = 0, minute = 0, second = 0;
    FileTimeToTimeOfDay(sendTime, hour, minute, second);
    WriteTimeElement(u"SendDataTime", hour, minute, second, out);
    SignedLeaf(u"MaxSendDataOffset", settings.GetMaxSendDataOffset(), out);
    EndTag(u"Monitoring", out);
}

void CXmlConfigWriter::WriteTimeElement(std::u16string_view name, std::uint32_t hour, std::uint32_t minute,
                                        std::uint32_t second, Stream& out) const
{
    Leaf(name, TwoDigits(hour) + u':' + TwoDigits(minute) + u':' + TwoDigits(second), out);
}

void CXmlConfigWriter::WriteProfile(const CProfileSettings& profile, Stream& out) const
{
    StartTag(u"Brindle", out);
    SignedLeaf(u"ID", profile.GetId(), out);
    BoolLeaf(u"Enforce", profile.IsEnabled(), out);
    TextLeaf(u"Description", profile.GetDescription(), out);
    BoolLeaf(u"AllowCustomScheme", profile.GetAllowCustomScheme(), out);
    BoolLeaf(u"ShowTaskBarIcon", profile.GetShowTaskBarIcon(), out);
    BoolLeaf(u"RequirePasswordOnWake", profile.GetRequirePasswordOnWake(), out);
    StartTag(u"Schemes", out);
    for (const auto& scheme : profile.GetSchemes()) WriteSchemeSettings(scheme, out);
    EndTag(u"Schemes", out);
    StartTag(u"ScheduleTasks", out);
    for (const auto& task : profile.GetTasks()) WriteProfileTaskSettings(profile, task, out);
    EndTag(u"ScheduleTasks", out);
    EndTag(u"Brindle", out);
}

void CXmlConfigWriter::WriteSchemeSettings(const CQuorlanPowerScheme& scheme, Stream& out) const
{
    StartTagWithName(u"Scheme", scheme.Name, out);
    if (!scheme.Guid.IsZero()) Leaf(u"Guid", scheme.GetGUIDAsStr(), out);
    StartTag(u"PluggedIn", out);
    WritePowerValues(scheme.PluggedIn, out);
    EndTag(u"PluggedIn", out);
    StartTag(u"Batteries", out);
    WritePowerValues(scheme.Batteries, out);
    EndTag(u"Batteries", out);
    WriteSleepTimer(scheme.SleepTimer, out);
    EndTag(u"Scheme", out);
}

void CXmlConfigWriter::WritePowerValues(const CPowerSchemeValues& v, Stream& out) const
{
    using V = CPowerSchemeValues;
    MinutesLeaf(u"MonitorsOffAfter", v.MonitorsOffAfter, out);
    MinutesLeaf(u"DisksOffAfter", v.DisksOffAfter, out);
    MinutesLeaf(u"StandbyAfter", v.StandbyAfter, out);
    MinutesLeaf(u"HibernateAfter", v.HibernateAfter, out);
    out << u"\t<!--" << XMLSerializeHelpers::EscapeXMLString(u"Vista specific settings") << u"-->" << kLineEnd;
    TextLeaf(u"USBSelectiveSuspend", V::EnableDisableAsStr(v.USBSelectiveSuspend), out);
    TextLeaf(u"HybridSleep", V::EnableDisableAsStr(v.HybridSleep), out);
    TextLeaf(u"AdaptiveDisplayTimeout", V::EnableDisableAsStr(v.AdaptiveDisplayTimeout), out);
    TextLeaf(u"PowerButtonAction", V::StateChangeSettingAsStr(v.PowerButtonAction), out);
    TextLeaf(u"SleepButtonAction", V::StateChangeSettingAsStr(v.SleepButtonAction), out);
    TextLeaf(u"StartMenuPowerButton", V::StartMenuSettingAsStr(v.StartMenuPowerButton), out);
    TextLeaf(u"LidCloseAction", V::StateChangeSettingAsStr(v.LidCloseAction), out);
    TextLeaf(u"WirelessAdapter", V::WirelessSettingAsStr(v.WirelessAdapter), out);
    TextLeaf(u"PCIPowerManagement", V::PCISettingAsStr(v.PCIPowerManagement), out);
    TextLeaf(u"SearchIndexing", V::SeachIndexingAsStr(v.SearchIndexing), out);
    TextLeaf(u"WhenSharingMedia", V::WhenSharingMediaAsStr(v.WhenSharingMedia), out);
    TextLeaf(u"MinimumProcessorState", V::NumberAsStr(v.MinimumProcessorState), out);
    TextLeaf(u"MaximumProcessorState", V::NumberAsStr(v.MaximumProcessorState), out);
}

void CXmlConfigWriter::WriteSleepTimer(const CSleepTimerSettings& timer, Stream& out) const
{
    StartTag(u"SleepTimer", out);
    BoolLeaf(u"Enabled", timer.Enabled != 0, out);
    UnsignedLeaf(u"IdleThreshold", timer.IdleThreshold, out);
    UnsignedLeaf(u"CPUBusyThreshold", timer.CPUBusyThreshold, out);
    UnsignedLeaf(u"DiskBusyThreshold", timer.DiskBusyThreshold, out);
    UnsignedLeaf(u"NetworkBusyThreshold", timer.NetworkBusyThreshold, out);
    TextLeaf(u"Message", timer.GetMessage(), out);
    UnsignedLeaf(u"MessageDisplayMinutes", timer.MessageDisplayMinutes, out);
    EndTag(u"SleepTimer", out);
}

void CXmlConfigWriter::WriteProfileTaskSettings(const CProfileSettings& profile, const ProfileTaskSettings& task,
                                                Stream& out) const
{
    StartTag(u"ScheduleTask", out);
    StartTag(u"When", out);
    std::uint8_t hour = 0, minute = 0, second = 0;
    FileTimeToTimeOfDay(task.TimeOfDay, hour, minute, second);
    WriteTimeElement(u"TimeOfDay", hour, minute, second, out);
    WriteDaysOfWeek(task.DaysOfWeek, out);
    EndTag(u"When", out);
    StartTag(u"Action", out);
    switch (task.Kind) {
    case ProfileTaskSettings::SetPowerState:
        WriteSetPowerState(task, out);
        break;
    case ProfileTaskSettings::SetScheme: {
        CQuorlanPowerScheme scheme;
        if (!profile.FindScheme(task.SchemeId, scheme))
            ThrowSanityFailure(QX_HERE, u"No scheme exists with an ID of {0:%i}", task.SchemeId);
        WriteSetScheme(scheme, task, out);
        break;
    }
    default:
        ThrowSanityFailure(QX_HERE, u"Unrecognized brindle type of {0:%i}", task.Kind);
    }
    EndTag(u"Action", out);
    EndTag(u"ScheduleTask", out);
}

void CXmlConfigWriter::WriteDaysOfWeek(std::uint8_t days, Stream& out) const
{
    static constexpr std::pair<std::uint8_t, std::u16string_view> kDays[] = {
        {ProfileTaskSettings::Monday, u"Monday"},     {ProfileTaskSettings::Tuesday, u"Tuesday"},
        {ProfileTaskSettings::Wednesday, u"Wednesday"}, {ProfileTaskSettings::Thursday, u"Thursday"},
        {ProfileTaskSettings::Friday, u"Friday"},     {ProfileTaskSettings::Saturday, u"Saturday"},
        {ProfileTaskSettings::Sunday, u"Sunday"}};
    StartTag(u"DaysOfWeek", out);
    for (const auto& [bit, name] : kDays) {
        if ((days & bit) != 0) Leaf(u"DayOfWeek", name, out);
    }
    EndTag(u"DaysOfWeek", out);
}

void CXmlConfigWriter::WriteSetScheme(const CQuorlanPowerScheme& scheme, const ProfileTaskSettings& task,
                                      Stream& out) const
{
    StartTag(u"SetScheme", out);
    TextLeaf(u"SchemeName", scheme.Name, out);
    BoolLeaf(u"WakeClientForChange", task.WakeClientForChange == ProfileTaskSettings::WakeForChange, out);
    BoolLeaf(u"UseCustomSchemeIfAllowed", task.UseCustomSchemeIfAllowed != 0, out);
    EndTag(u"SetScheme", out);
}

void CXmlConfigWriter::WriteSetPowerState(const ProfileTaskSettings& task, Stream& out) const
{
    StartTag(u"SetPowerState", out);
    TextLeaf(u"PowerState", MapStateToXMLString(task.PowerState), out);
    BoolLeaf(u"AllowUserSkip", task.AllowUserSkip != 0, out);
    BoolLeaf(u"CloseAllApps", task.CloseAllApps != 0, out);
    BoolLeaf(u"WakeClientForChange", task.WakeClientForChange == ProfileTaskSettings::WakeForChange, out);
    TextLeaf(u"Message", task.Message, out);
    UnsignedLeaf(u"MessageDisplayMinutes", task.MessageDisplayMinutes, out);
    StartTag(u"AllowUserDelay", out);
    BoolLeaf(u"Allowed", task.AllowUserDelay != 0, out);
    UnsignedLeaf(u"MaxDelayHours", task.MaxDelayHours, out);
    EndTag(u"AllowUserDelay", out);
    EndTag(u"SetPowerState", out);
}

void CXmlConfigWriter::WriteAppProtection(const CAppProtSettings& settings, Stream& out) const
{
    StartTag(u"AppProtection", out);
    SignedLeaf(u"ID", settings.GetId(), out);
    BoolLeaf(u"Enforce", settings.IsEnabled(), out);
    StartTag(u"Applications", out);
    for (const auto& application : settings.GetApplications()) WriteApplication(application, out);
    EndTag(u"Applications", out);
    EndTag(u"AppProtection", out);
}

void CXmlConfigWriter::WriteApplication(const CProtectedAppSettings& app, Stream& out) const
{
    StartTagWithName(u"Application", app.GetAppFriendlyName(), out);
    TextLeaf(u"Action", app.GetProtectionActionStr(), out);
    if (app.GetProtectionAction() == CProtectedAppSettings::RunScript) {
        TextLeaf(u"SaveScript", app.GetSaveScriptName(), out);
        TextLeaf(u"SaveScriptLanguage", GetScriptLanguageAsString(app.GetSaveScriptLanguage()), out);
        TextLeaf(u"RestoreScript", app.GetRestoreScriptName(), out);
        TextLeaf(u"RestoreScriptLanguage", GetScriptLanguageAsString(app.GetRestoreScriptLanguage()), out);
    }
    TextLeaf(u"NetworkOrLocal", app.GetNetworkOrLocalAsString(), out);
    StartTag(u"ProtectedTransitions", out);
    for (const auto& transition : app.GetTransitionNames()) TextLeaf(u"ProtectedTransition", transition, out);
    EndTag(u"ProtectedTransitions", out);
    Leaf(u"ReportProtectionEvents", app.GetReportProtectionEventsStr(), out);
    WriteStringSet(u"ExecutableImages", u"Name", app.GetExecutableImages(), out);
    WriteStringSet(u"WindowTitles", u"Item", app.GetWindowTitles(), out);
    WriteStringSet(u"WindowClasses", u"Item", app.GetWindowClasses(), out);
    EndTag(u"Application", out);
}

void CXmlConfigWriter::WriteStringSet(std::u16string_view container, std::u16string_view child,
                                      const std::set<std::u16string>& set, Stream& out) const
{
    if (set.empty()) return;
    StartTag(container, out);
    for (const auto& item : set) TextLeaf(child, item, out);
    EndTag(container, out);
}

void CXmlConfigWriter::WriteWakeUpSettings(const CWakeUpSettings& settings, Stream& out) const
{
    StartTag(u"WakeUpSettings", out);
    Leaf(u"WakeByKeyboard", CWakeUpSettings::EnumToString(settings.WakeByKeyboard), out);
    Leaf(u"WakeByMouse", CWakeUpSettings::EnumToString(settings.WakeByMouse), out);
    Leaf(u"SetNIC1", CWakeUpSettings::EnumToString(settings.SetNIC1), out);
    Leaf(u"SetNIC2", CWakeUpSettings::EnumToString(settings.SetNIC2), out);
    Leaf(u"SetNIC3", CWakeUpSettings::EnumToString(settings.SetNIC3), out);
    EndTag(u"WakeUpSettings", out);
}

void CXmlConfigWriter::WriteScripts(const std::map<std::u16string, std::u16string>& scripts, Stream& out) const
{
    StartTag(u"Scripts", out);
    for (const auto& [name, text] : scripts) {
        // The reader drops the one line end after the start tag.
        StartTagWithName(u"Script", name, out);
        out << EscapeText(text);
        EndTag(u"Script", out);
    }
    EndTag(u"Scripts", out);
}
