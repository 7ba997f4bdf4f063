#include "kestrovaqx/config/XmlConfigSchema.h"

#include <array>

namespace {

using S = XmlConfigState;
using V = XmlValueType;

constexpr bool kOnce = true;
constexpr bool kRepeats = false;
constexpr bool kLeaf = true;
constexpr bool kContainer = false;

constexpr XmlConfigElement Section(S state, std::u16string_view name)
{
    return {S::Root, name, state, kOnce, kContainer, V::None};
}
constexpr XmlConfigElement Container(S parent, std::u16string_view name, S state, bool onceOnly = kOnce)
{
    return {parent, name, state, onceOnly, kContainer, V::None};
}
constexpr XmlConfigElement Leaf(S parent, std::u16string_view name, S state, V converter, bool onceOnly = kOnce)
{
    return {parent, name, state, onceOnly, kLeaf, converter};
}

// The power values stand under PluggedIn and under Batteries alike.
#define QX_POWER_VALUES(P)                                                  \
    Leaf(P, u"MonitorsOffAfter", S::MonitorsOffAfter, V::Minutes),          \
    Leaf(P, u"DisksOffAfter", S::DisksOffAfter, V::Minutes),                \
    Leaf(P, u"StandbyAfter", S::StandbyAfter, V::Minutes),                  \
    Leaf(P, u"HibernateAfter", S::HibernateAfter, V::Minutes),              \
    Leaf(P, u"USBSelectiveSuspend", S::USBSelectiveSuspend, V::Choice),     \
    Leaf(P, u"HybridSleep", S::HybridSleep, V::Choice),                     \
    Leaf(P, u"AdaptiveDisplayTimeout", S::AdaptiveDisplayTimeout, V::Choice), \
    Leaf(P, u"PowerButtonAction", S::PowerButtonAction, V::Choice),         \
    Leaf(P, u"SleepButtonAction", S::SleepButtonAction, V::Choice),         \
    Leaf(P, u"StartMenuPowerButton", S::StartMenuPowerButton, V::Choice),   \
    Leaf(P, u"LidCloseAction", S::LidCloseAction, V::Choice),               \
    Leaf(P, u"WirelessAdapter", S::WirelessAdapter, V::Choice),             \
    Leaf(P, u"PCIPowerManagement", S::PCIPowerManagement, V::Choice),       \
    Leaf(P, u"SearchIndexing", S::SearchIndexing, V::Choice),               \
    Leaf(P, u"WhenSharingMedia", S::WhenSharingMedia, V::Choice),           \
    Leaf(P, u"MinimumProcessorState", S::MinimumProcessorState, V::Choice), \
    Leaf(P, u"MaximumProcessorState", S::MaximumProcessorState, V::Choice)

constexpr XmlConfigElement kElements[] = {
    Section(S::TraceLogging, u"TraceLogging"),
    Leaf(S::TraceLogging, u"ID", S::TraceId, V::Integer),
    Leaf(S::TraceLogging, u"Level", S::TraceLevel, V::Choice),
    Leaf(S::TraceLogging, u"LogSizeLimitKb", S::TraceLogSizeLimitKb, V::Unsigned),
    Leaf(S::TraceLogging, u"LogCountLimit", S::TraceLogCountLimit, V::Unsigned),

    Section(S::Monitoring, u"Monitoring"),
    Leaf(S::Monitoring, u"ID", S::MonitorId, V::Integer),
    Leaf(S::Monitoring, u"Enabled", S::MonitorEnabled, V::Boolean),
    Leaf(S::Monitoring, u"CollectUserActivityData", S::MonitorCollectUserActivityData, V::Boolean),
    Leaf(S::Monitoring, u"DetailType", S::MonitorDetailType, V::Choice),
    Leaf(S::Monitoring, u"SendDataToServer", S::MonitorSendDataToServer, V::Boolean),
    Leaf(S::Monitoring, u"SendDataTime", S::MonitorSendDataTime, V::Time),
    Leaf(S::Monitoring, u"MaxSendDataOffset", S::MonitorMaxSendDataOffset, V::Unsigned),

    Section(S::Brindle, u"Brindle"),
    Leaf(S::Brindle, u"ID", S::ProfileId, V::Integer),
    Leaf(S::Brindle, u"Enforce", S::ProfileEnforce, V::Boolean),
    Leaf(S::Brindle, u"Description", S::ProfileDescription, V::RawText),
    Leaf(S::Brindle, u"AllowCustomScheme", S::ProfileAllowCustomScheme, V::Boolean),
    Leaf(S::Brindle, u"ShowTaskBarIcon", S::ProfileShowTaskBarIcon, V::Boolean),
    Leaf(S::Brindle, u"RequirePasswordOnWake", S::ProfileRequirePasswordOnWake, V::Boolean),
    Container(S::Brindle, u"Schemes", S::Schemes),
    Container(S::Schemes, u"Scheme", S::Scheme, kRepeats),
    Leaf(S::Scheme, u"Guid", S::SchemeGuid, V::Guid),
    Container(S::Scheme, u"PluggedIn", S::PluggedIn),
    QX_POWER_VALUES(S::PluggedIn),
    Container(S::Scheme, u"Batteries", S::Batteries),
    QX_POWER_VALUES(S::Batteries),
    Container(S::Scheme, u"SleepTimer", S::SleepTimer),
    Leaf(S::SleepTimer, u"Enabled", S::SleepEnabled, V::Boolean),
    Leaf(S::SleepTimer, u"IdleThreshold", S::SleepIdleThreshold, V::Unsigned),
    Leaf(S::SleepTimer, u"CPUBusyThreshold", S::SleepCPUBusyThreshold, V::Unsigned),
    Leaf(S::SleepTimer, u"DiskBusyThreshold", S::SleepDiskBusyThreshold, V::Unsigned),
    Leaf(S::SleepTimer, u"NetworkBusyThreshold", S::SleepNetworkBusyThreshold, V::Unsigned),
    Leaf(S::SleepTimer, u"Message", S::SleepMessage, V::Text),
    Leaf(S::SleepTimer, u"MessageDisplayMinutes", S::SleepMessageDisplayMinutes, V::Unsigned),
    Container(S::Brindle, u"ScheduleTasks", S::ScheduleTasks),
    Container(S::ScheduleTasks, u"ScheduleTask", S::ScheduleTask, kRepeats),
    Container(S::ScheduleTask, u"When", S::When),
    Leaf(S::When, u"TimeOfDay", S::TimeOfDay, V::Time),
    Container(S::When, u"DaysOfWeek", S::DaysOfWeek),
    Leaf(S::DaysOfWeek, u"DayOfWeek", S::DayOfWeek, V::Day, kRepeats),
    Container(S::ScheduleTask, u"Action", S::Action),
    Container(S::Action, u"SetScheme", S::SetScheme, kRepeats),
    Leaf(S::SetScheme, u"SchemeName", S::SchemeName, V::Text),
    Leaf(S::SetScheme, u"UseCustomSchemeIfAllowed", S::UseCustomSchemeIfAllowed, V::Boolean),
    Leaf(S::SetScheme, u"WakeClientForChange", S::WakeClientForChange, V::Boolean),
    Container(S::Action, u"SetPowerState", S::SetPowerState, kRepeats),
    Leaf(S::SetPowerState, u"PowerState", S::PowerState, V::Choice),
    Leaf(S::SetPowerState, u"AllowUserSkip", S::AllowUserSkip, V::Boolean),
    Container(S::SetPowerState, u"AllowUserDelay", S::AllowUserDelay),
    Leaf(S::AllowUserDelay, u"Allowed", S::DelayAllowed, V::Boolean),
    Leaf(S::AllowUserDelay, u"MaxDelayHours", S::MaxDelayHours, V::Unsigned),
    Leaf(S::SetPowerState, u"CloseAllApps", S::CloseAllApps, V::Boolean),
    Leaf(S::SetPowerState, u"Message", S::TaskMessage, V::RawText),
    Leaf(S::SetPowerState, u"MessageDisplayMinutes", S::TaskMessageDisplayMinutes, V::Unsigned),
    Leaf(S::SetPowerState, u"WakeClientForChange", S::WakeClientForChange, V::Boolean),

    Section(S::AppProtection, u"AppProtection"),
    Leaf(S::AppProtection, u"ID", S::AppProtId, V::Integer),
    Leaf(S::AppProtection, u"Enforce", S::AppProtEnforce, V::Boolean),
    Container(S::AppProtection, u"Applications", S::Applications),
    Container(S::Applications, u"Application", S::Application, kRepeats),
    Leaf(S::Application, u"Action", S::AppAction, V::Choice),
    Leaf(S::Application, u"SaveScript", S::SaveScript, V::Text),
    Leaf(S::Application, u"RestoreScript", S::RestoreScript, V::Text),
    Leaf(S::Application, u"SaveScriptLanguage", S::SaveScriptLanguage, V::Choice),
    Leaf(S::Application, u"RestoreScriptLanguage", S::RestoreScriptLanguage, V::Choice),
    Leaf(S::Application, u"NetworkOrLocal", S::NetworkOrLocal, V::Choice),
    Leaf(S::Application, u"ReportProtectionEvents", S::ReportProtectionEvents, V::Choice),
    Container(S::Application, u"ProtectedTransitions", S::ProtectedTransitions),
    Leaf(S::ProtectedTransitions, u"ProtectedTransition", S::ProtectedTransition, V::Choice, kRepeats),
    Container(S::Application, u"ExecutableImages", S::ExecutableImages),
    Leaf(S::ExecutableImages, u"Name", S::ExecutableImageName, V::Text, kRepeats),
    Container(S::Application, u"WindowTitles", S::AppWindowTitles),
    Leaf(S::AppWindowTitles, u"Item", S::AppWindowTitle, V::Text, kRepeats),
    Container(S::Application, u"WindowClasses", S::AppWindowClasses),
    Leaf(S::AppWindowClasses, u"Item", S::AppWindowClass, V::Text, kRepeats),
    Container(S::AppProtection, u"ExecutableImageNames", S::ExecutableImageNames),
    Leaf(S::ExecutableImageNames, u"Item", S::ExecutableImageNameItem, V::Text, kRepeats),
    Container(S::AppProtection, u"WindowTitles", S::WindowTitles),
    Leaf(S::WindowTitles, u"Item", S::WindowTitleItem, V::Text, kRepeats),
    Container(S::AppProtection, u"WindowClasses", S::WindowClasses),
    Leaf(S::WindowClasses, u"Item", S::WindowClassItem, V::Text, kRepeats),

    Section(S::WakeUpSettings, u"WakeUpSettings"),
    Leaf(S::WakeUpSettings, u"WakeByKeyboard", S::WakeByKeyboard, V::Choice),
    Leaf(S::WakeUpSettings, u"WakeByMouse", S::WakeByMouse, V::Choice),
    Leaf(S::WakeUpSettings, u"SetNIC1", S::SetNIC1, V::Choice),
    Leaf(S::WakeUpSettings, u"SetNIC2", S::SetNIC2, V::Choice),
    Leaf(S::WakeUpSettings, u"SetNIC3", S::SetNIC3, V::Choice),

    Section(S::Scripts, u"Scripts"),
    Leaf(S::Scripts, u"", S::Script, V::Script, kRepeats),
};

#undef QX_POWER_VALUES

// Row of the first occurrence of each state, for the end handler.
constexpr std::array<int, static_cast<std::size_t>(S::Count)> BuildStateIndex()
{
    std::array<int, static_cast<std::size_t>(S::Count)> index{};
    for (auto& i : index) i = -1;
    for (std::size_t r = 0; r < std::size(kElements); ++r) {
        auto& slot = index[static_cast<std::size_t>(kElements[r].state)];
        if (slot < 0) slot = static_cast<int>(r);
    }
    return index;
}

constexpr auto kStateIndex = BuildStateIndex();

} // namespace

std::span<const XmlConfigElement> ConfigElementTable() noexcept { return kElements; }

const XmlConfigElement* FindConfigElement(XmlConfigState parent, std::u16string_view name) noexcept
{
    for (const auto& e : kElements) {
        if (e.parent == parent && (e.name.empty() || e.name == name)) return &e;
    }
    return nullptr;
}

const XmlConfigElement* FindConfigState(XmlConfigState state) noexcept
{
    const auto s = static_cast<std::size_t>(state);
    if (s >= kStateIndex.size() || kStateIndex[s] < 0) return nullptr;
    return &kElements[static_cast<std::size_t>(kStateIndex[s])];
}
