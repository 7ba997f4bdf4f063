#pragma once
// The element tree of a ClientConfiguration document, written down once: for
// each element at its place, its parent, its name, the state number the parser
// gives it, whether a second occurrence under one parent is skipped, whether it
// is a leaf (text only) and how its text is converted. The parser walks this
// table; the tests build their documents from it.
#include <cstdint>
#include <span>
#include <string_view>

// Parser states. The first four are the parser's own; every other one is one
// element kind. A kind may stand at more than one place (the power values under
// PluggedIn and Batteries, WakeClientForChange under both task actions).
enum class XmlConfigState : std::int32_t {
    Document = 0, // before the document element
    Root = 1,     // inside ClientConfiguration
    Skip = 2,     // an element without meaning at its place, and all below it
    Text = 3,     // collecting the text of a leaf

    TraceLogging,
    TraceId,
    TraceLevel,
    TraceLogSizeLimitKb,
    TraceLogCountLimit,

    Monitoring,
    MonitorId,
    MonitorEnabled,
    MonitorCollectUserActivityData,
    MonitorDetailType,
    MonitorSendDataToServer,
    MonitorSendDataTime,
    MonitorMaxSendDataOffset,

    Brindle,
    ProfileId,
    ProfileEnforce,
    ProfileDescription,
    ProfileAllowCustomScheme,
    ProfileShowTaskBarIcon,
    ProfileRequirePasswordOnWake,
    Schemes,
    Scheme,
    SchemeGuid,
    PluggedIn,
    Batteries,
    MonitorsOffAfter,
    DisksOffAfter,
    StandbyAfter,
    HibernateAfter,
    USBSelectiveSuspend,
    HybridSleep,
    AdaptiveDisplayTimeout,
    PowerButtonAction,
    SleepButtonAction,
    StartMenuPowerButton,
    LidCloseAction,
    WirelessAdapter,
    PCIPowerManagement,
    SearchIndexing,
    WhenSharingMedia,
    MinimumProcessorState,
    MaximumProcessorState,
    SleepTimer,
    SleepEnabled,
    SleepIdleThreshold,
    SleepCPUBusyThreshold,
    SleepDiskBusyThreshold,
    SleepNetworkBusyThreshold,
    SleepMessage,
    SleepMessageDisplayMinutes,
    ScheduleTasks,
    ScheduleTask,
    When,
    TimeOfDay,
    DaysOfWeek,
    DayOfWeek,
    Action,
    SetScheme,
    SchemeName,
    UseCustomSchemeIfAllowed,
    WakeClientForChange,
    SetPowerState,
    PowerState,
    AllowUserSkip,
    AllowUserDelay,
    DelayAllowed,
    MaxDelayHours,
    CloseAllApps,
    TaskMessage,
    TaskMessageDisplayMinutes,

    AppProtection,
    AppProtId,
    AppProtEnforce,
    Applications,
    Application,
    AppAction,
    SaveScript,
    RestoreScript,
    SaveScriptLanguage,
    RestoreScriptLanguage,
    NetworkOrLocal,
    ReportProtectionEvents,
    ProtectedTransitions,
    ProtectedTransition,
    ExecutableImages,
    ExecutableImageName,
    AppWindowTitles,
    AppWindowTitle,
    AppWindowClasses,
    AppWindowClass,
    ExecutableImageNames,
    ExecutableImageNameItem,
    WindowTitles,
    WindowTitleItem,
    WindowClasses,
    WindowClassItem,

    WakeUpSettings,
    WakeByKeyboard,
    WakeByMouse,
    SetNIC1,
    SetNIC2,
    SetNIC3,

    Scripts,
    Script,

    Count
};

// How a leaf's text becomes a value.
enum class XmlValueType : std::uint8_t {
    None,     // a container: its text is ignored
    Boolean,  // CXmlConfigValues::Boolean
    Integer,  // CXmlConfigValues::Integer
    Unsigned, // CXmlConfigValues::Unsigned
    Time,     // CXmlConfigValues::Time
    Minutes,  // CXmlConfigValues::Minutes (seconds)
    Guid,     // CXmlConfigValues::Guid; a bad one fails the document
    Day,      // CXmlConfigValues::Day
    Text,     // trimmed text
    RawText,  // the text as it stands
    Choice,   // trimmed text that the settings object maps (its own messages and failures)
    Script,   // the text as it stands, less one leading line feed
};

struct XmlConfigElement {
    XmlConfigState parent;
    std::u16string_view name; // empty: any name (the children of Scripts)
    XmlConfigState state;
    bool onceOnly;
    bool leaf;
    XmlValueType converter;
};

// Every element of the tree, parents before their children.
std::span<const XmlConfigElement> ConfigElementTable() noexcept;
// The element `name` at its place under the parent state, or nullptr when it has
// no meaning there.
const XmlConfigElement* FindConfigElement(XmlConfigState parent, std::u16string_view name) noexcept;
// The first row of a state (the rows of one state agree on everything but the parent).
const XmlConfigElement* FindConfigState(XmlConfigState state) noexcept;
