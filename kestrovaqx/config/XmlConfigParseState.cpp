#include "kestrovaqx/config/XmlConfigParseState.h"

#include <algorithm>
#include <array>
#include <climits>

#include "common/ErrorReporting.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/config/XmlConfigValues.h"
#include "kestrovaqx/config/XmlParseException.h"
#include "platform/base/Text.h"

namespace {

using S = XmlConfigState;
using Values = CXmlConfigValues;

static_assert(CXmlConfigParseState::kMaxDocumentBytes <= INT_MAX, "Expat takes a document's length as an int");

std::u16string FromExpat(const XML_Char* text) { return plat::Utf8ToUtf16(text != nullptr ? text : ""); }

FILETIME ToFileTime(const XmlTimeValue& t)
{
    FILETIME ft = 0;
    TimeOfDayToFileTime(t.Hour, t.Minute, t.Second, ft); // the converter has checked the ranges
    return ft;
}

std::int32_t PowerStateFromText(std::u16string_view text)
{
    static constexpr std::array<std::u16string_view, 5> kStates = {u"Off", u"Standby", u"Hibernate", u"Adaptive",
                                                                    u"Reboot"};
    for (std::size_t i = 0; i < kStates.size(); ++i) {
        if (text == kStates[i]) return static_cast<std::int32_t>(i);
    }
    throw CClientConfigException(u"Invalid power state: {0:%s}", text);
}

// The value of the attribute `name`, anywhere in the list.
const XML_Char* FindAttribute(const XML_Char** attributes, const char* name)
{
    if (attributes == nullptr) return nullptr;
    for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        if (std::string_view(attributes[i]) == name) return attributes[i + 1];
    }
    return nullptr;
}

CXmlConfigParseState* StateFrom(void* userData)
{
    if (userData == nullptr) throw CClientConfigException(u"Null user data");
    return static_cast<CXmlConfigParseState*>(userData);
}

// Owns an Expat parser.
struct ParserHolder {
    XML_Parser parser;
    explicit ParserHolder(const XML_Char* encoding) : parser(XML_ParserCreate(encoding))
    {
        if (parser == nullptr) ThrowSanityFailure(QX_HERE, u"Failed to initialize Expat parser.");
    }
    ~ParserHolder() { XML_ParserFree(parser); }
    ParserHolder(const ParserHolder&) = delete;
    ParserHolder& operator=(const ParserHolder&) = delete;
};

} // namespace

std::int32_t CXmlConfigParseState::StateRecord::Count(XmlConfigState s) const noexcept
{
    for (const auto& c : counters) {
        if (c.first == s) return c.second;
    }
    return 0;
}

void CXmlConfigParseState::StateRecord::Increment(XmlConfigState s)
{
    for (auto& c : counters) {
        if (c.first == s) {
            if (c.second < INT32_MAX) ++c.second;
            return;
        }
    }
    counters.emplace_back(s, 1);
}

CXmlConfigParseState::CXmlConfigParseState(CClientConfig& target) : m_target(&target) {}

CXmlConfigParseState::~CXmlConfigParseState() = default;

void CXmlConfigParseState::Parse(const void* buffer, std::size_t bytes)
{
    CTraceScope trace(u"CXmlConfigParseState::Parse");
    ParseWhole(nullptr, static_cast<const char*>(buffer), bytes);
}

void CXmlConfigParseState::Parse(std::u16string_view document)
{
    CTraceScope trace(u"CXmlConfigParseState::Parse");
    // Refused before a copy is made.
    if (document.size() > kMaxDocumentBytes / 2) ParseWhole(nullptr, nullptr, document.size() * 2);
    std::string bytes;
    bytes.reserve(document.size() * 2);
    for (char16_t c : document) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    // The string is UTF-16 whatever its declaration claims (a document read into a
    // wide string keeps its "utf-8" declaration).
    ParseWhole("UTF-16LE", bytes.data(), bytes.size());
}

void CXmlConfigParseState::ParseWhole(const XML_Char* encoding, const char* data, std::size_t bytes)
{
    if (bytes > kMaxDocumentBytes) {
        throw CClientConfigException(u"The configuration document of {0:%I64u} bytes is larger than its limit of {1:%I64u} bytes",
                                     static_cast<std::uint64_t>(bytes), static_cast<std::uint64_t>(kMaxDocumentBytes));
    }
    ParserHolder holder(encoding);
    Attach(holder.parser);
    // One final call: the parser scans the document once, however long its tokens,
    // and a document cut short is an error.
    Check(holder.parser, XML_Parse(holder.parser, data, static_cast<int>(bytes), XML_TRUE));
    m_parser = nullptr;
}

void CXmlConfigParseState::Attach(XML_Parser parser)
{
    m_parser = parser;
    m_failure = nullptr;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &HandleStartElement, &HandleEndElement);
    XML_SetCharacterDataHandler(parser, &HandleCharacterData);
    // No external-entity handler: a document never makes the client open anything.
}

void CXmlConfigParseState::Check(XML_Parser parser, XML_Status status)
{
    if (m_failure) {
        const std::exception_ptr failure = std::exchange(m_failure, nullptr);
        m_parser = nullptr;
        std::rethrow_exception(failure);
    }
    if (status != XML_STATUS_ERROR) return;
    m_parser = nullptr;
    const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
    ThrowSanityFailure(QX_HERE, u"Parse error at line {0:%d}={1:%s}",
                       static_cast<std::int32_t>(std::min<XML_Size>(XML_GetCurrentLineNumber(parser), INT32_MAX)),
                       plat::Utf8ToUtf16(text != nullptr ? text : ""));
}

template <class F>
void CXmlConfigParseState::Guarded(F&& body)
{
    if (m_failure) return; // Expat may still report an element's end after a stop
    if (m_parser == nullptr) {
        body(); // called directly: the caller sees the failure itself
        return;
    }
    try {
        body();
    } catch (...) {
        m_failure = std::current_exception();
        XML_StopParser(m_parser, XML_FALSE);
    }
}

void XMLCALL CXmlConfigParseState::HandleStartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    CXmlConfigParseState* self = StateFrom(userData);
    self->Guarded([&] { self->StartElement(FromExpat(name), attributes); });
}

void XMLCALL CXmlConfigParseState::HandleEndElement(void* userData, const XML_Char* /*name*/)
{
    CXmlConfigParseState* self = StateFrom(userData);
    self->Guarded([&] { self->EndElement(); });
}

void XMLCALL CXmlConfigParseState::HandleCharacterData(void* userData, const XML_Char* text, int length)
{
    CXmlConfigParseState* self = StateFrom(userData);
    if (self->m_current.state != S::Text || text == nullptr || length <= 0) return;
    self->Guarded([&] {
        const auto bytes = static_cast<std::size_t>(length);
        if (bytes > kMaxElementTextBytes - self->m_textBytes) {
            throw CClientConfigException(u"The text of an element at line {0:%d} is longer than its limit of {1:%I64u} bytes",
                                         static_cast<std::int32_t>(std::min<XML_Size>(
                                             self->m_parser != nullptr ? XML_GetCurrentLineNumber(self->m_parser) : 0,
                                             INT32_MAX)),
                                         static_cast<std::uint64_t>(kMaxElementTextBytes));
        }
        self->m_textBytes += bytes;
        self->m_text += plat::Utf8ToUtf16(std::string_view(text, bytes));
    });
}

void CXmlConfigParseState::PushState(XmlConfigState state, bool onceOnly, bool collectText)
{
    if (onceOnly && m_current.Count(state) != 0) state = S::Skip;
    m_current.Increment(state);
    m_stack.push_back(std::move(m_current));
    m_current = StateRecord{state, {}};
    if (state != S::Skip && collectText) {
        m_text.clear();
        m_textBytes = 0;
        m_stack.push_back(std::move(m_current));
        m_current = StateRecord{S::Text, {}};
    }
}

void CXmlConfigParseState::PopState()
{
    if (m_current.state == S::Document) Log(qxlog::Error(), u"CXmlConfigParseState::PopState called on empty stack");
    if (m_stack.empty()) {
        m_current = StateRecord{};
        return;
    }
    m_current = std::move(m_stack.back());
    m_stack.pop_back();
}

void CXmlConfigParseState::StartElement(std::u16string_view name, const XML_Char** attributes)
{
    const S parent = m_current.state;
    switch (parent) {
    case S::Text:
        throw CClientConfigException(u"Invalid state {0:%d} during HandleStartElement", static_cast<std::int32_t>(parent));
    case S::Document:
        if (name != u"ClientConfiguration") {
            throw CClientConfigException(u"The document element is '{0:%s}'; a configuration starts with 'ClientConfiguration'",
                                         name);
        }
        PushState(S::Root, false, false);
        return;
    case S::Skip:
        PushState(S::Skip, false, false);
        return;
    case S::Scheme:
        // Each block of a scheme starts from the defaults.
        m_currentValues = CPowerSchemeValues{};
        m_currentSleepTimer = CSleepTimerSettings{};
        break;
    case S::ScheduleTasks:
        m_currentTask = ProfileTaskSettings{};
        break;
    default:
        break;
    }

    const XmlConfigElement* element = FindConfigElement(parent, name);
    if (element == nullptr) {
        PushState(S::Skip, false, false);
        return;
    }
    // A repeated once-only element is skipped whole; nothing of the first one is touched.
    if (element->onceOnly && m_current.Count(element->state) != 0) {
        PushState(S::Skip, false, false);
        return;
    }

    switch (element->state) {
    case S::TraceLogging:
    case S::Monitoring:
    case S::Brindle:
    case S::AppProtection:
    case S::WakeUpSettings:
        StartSection(element->state);
        break;
    case S::Application:
        m_currentApplication = std::make_unique<CProtectedAppSettings>();
        if (const XML_Char* appName = FindAttribute(attributes, "Name")) m_currentApplication->SetName(FromExpat(appName));
        break;
    case S::Scheme:
        StartScheme(attributes);
        break;
    case S::DaysOfWeek:
        m_currentTask.DaysOfWeek = 0;
        break;
    case S::Script:
        // Only a Name that comes first names the script.
        m_scriptName = (attributes != nullptr && attributes[0] != nullptr && std::string_view(attributes[0]) == "Name")
                           ? FromExpat(attributes[1])
                           : std::u16string();
        break;
    default:
        break;
    }
    PushState(element->state, element->onceOnly, element->leaf);
}

void CXmlConfigParseState::StartSection(XmlConfigState section)
{
    switch (section) {
    case S::TraceLogging:
        m_traceLog = &m_target->TraceLog.emplace();
        break;
    case S::Monitoring:
        m_monitoring = &m_target->Monitoring.emplace();
        break;
    case S::Brindle:
        m_profile = &m_target->Profile.emplace();
        break;
    case S::AppProtection:
        m_appProtection = &m_target->AppProtection.emplace();
        break;
    case S::WakeUpSettings:
        m_wakeUp = &m_target->WakeUp.emplace();
        break;
    default:
        break;
    }
}

void CXmlConfigParseState::StartScheme(const XML_Char** attributes)
{
    const XML_Char* attribute = FindAttribute(attributes, "Name");
    if (attribute == nullptr) throw CClientConfigException(u"Scheme is missing a name");
    const std::u16string name(Values::Trim(FromExpat(attribute)));
    for (const auto& scheme : m_schemes) {
        if (scheme.Name == name) throw CClientConfigException(u"Multiple schemes were found with the name '{0:%s}'", name);
    }
    m_currentScheme.Reset();
    m_currentScheme.Id = SchemeNumber(name);
    m_currentScheme.Name = name;
}

std::int32_t CXmlConfigParseState::SchemeNumber(const std::u16string& name)
{
    const auto [it, added] = m_schemeIds.try_emplace(name, m_nextSchemeId);
    if (added) ++m_nextSchemeId;
    return it->second;
}

void CXmlConfigParseState::EndElement()
{
    if (m_current.state == S::Text) PopState();
    const S state = m_current.state;
    if (state != S::Skip && state != S::Root && state != S::Document) {
        const XmlConfigElement* element = FindConfigState(state);
        if (element != nullptr && element->leaf) {
            StoreLeaf(*element, m_text);
        } else {
            EndContainer(state);
        }
    }
    PopState();
}

void CXmlConfigParseState::EndContainer(XmlConfigState state)
{
    switch (state) {
    case S::Application:
        if (m_currentApplication) {
            m_appProtection->AddApplication(*m_currentApplication);
            m_currentApplication.reset();
        }
        break;
    case S::PluggedIn:
        m_currentScheme.PluggedIn = std::exchange(m_currentValues, CPowerSchemeValues{});
        break;
    case S::Batteries:
        m_currentScheme.Batteries = std::exchange(m_currentValues, CPowerSchemeValues{});
        break;
    case S::SleepTimer:
        m_currentScheme.SleepTimer = std::exchange(m_currentSleepTimer, CSleepTimerSettings{});
        break;
    case S::Scheme:
        m_schemes.push_back(std::exchange(m_currentScheme, CQuorlanPowerScheme{}));
        break;
    case S::Schemes:
        m_profile->SetSchemes(m_schemes);
        break;
    case S::SetScheme:
        m_currentTask.Kind = ProfileTaskSettings::SetScheme;
        break;
    case S::SetPowerState:
        m_currentTask.Kind = ProfileTaskSettings::SetPowerState;
        break;
    case S::ScheduleTask:
        m_tasks.push_back(std::exchange(m_currentTask, ProfileTaskSettings{}));
        break;
    case S::ScheduleTasks:
        m_profile->SetTasks(m_tasks);
        m_tasks.clear();
        break;
    default:
        break;
    }
}

void CXmlConfigParseState::StoreLeaf(const XmlConfigElement& element, std::u16string_view raw)
{
    const std::u16string_view text = Values::Trim(raw);
    // The typed converters; what the state does with the value follows.
    bool flag = false;
    std::int32_t number = 0;
    std::uint32_t count = 0;
    XmlTimeValue time;
    std::uint8_t day = 0;
    switch (element.converter) {
    case XmlValueType::Boolean:
        flag = Values::Boolean(text);
        number = flag ? 1 : 0;
        break;
    case XmlValueType::Integer:
        number = Values::Integer(text);
        break;
    case XmlValueType::Unsigned:
        count = Values::Unsigned(text);
        number = Values::ClampToInt32(count);
        break;
    case XmlValueType::Time:
        time = Values::Time(text);
        break;
    case XmlValueType::Minutes:
        number = Values::Minutes(raw);
        break;
    case XmlValueType::Day:
        day = Values::Day(text);
        break;
    default:
        break;
    }

    CPowerSchemeValues& v = m_currentValues;
    CProtectedAppSettings* app = m_currentApplication.get();
    switch (element.state) {
    // TraceLogging
    case S::TraceId: m_traceLog->SetId(number); break;
    case S::TraceLevel: {
        static constexpr std::array<std::u16string_view, 4> kLevels = {u"Error", u"Warning", u"Info", u"Trace"};
        const auto it = std::find(kLevels.begin(), kLevels.end(), text);
        if (it == kLevels.end()) {
            Log(qxlog::Error(), u"Invalid trace level: {0:%s}", text);
            m_traceLog->SetLevel(CTraceLogSettings::kDefaultLevel);
        } else {
            m_traceLog->SetLevel(static_cast<std::int32_t>(it - kLevels.begin()));
        }
        break;
    }
    case S::TraceLogSizeLimitKb:
        // Held in bytes: as many whole kilobytes as an int32 holds.
        m_traceLog->SetLogSizeLimit(static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX / 1024) * 1024));
        break;
    case S::TraceLogCountLimit: m_traceLog->SetLogCountLimit(number); break;

    // Monitoring
    case S::MonitorId: m_monitoring->SetId(number); break;
    case S::MonitorEnabled: m_monitoring->SetEnabled(flag); break;
    case S::MonitorCollectUserActivityData: m_monitoring->SetCollectUserActivityData(flag); break;
    case S::MonitorDetailType:
        if (text == u"Daily") {
            m_monitoring->SetHourlyDetail(false);
        } else if (text == u"Hourly") {
            m_monitoring->SetHourlyDetail(true);
        } else {
            Log(qxlog::Debug(), u"Invalid monitor type: {0:%s}", text);
        }
        break;
    case S::MonitorSendDataToServer: m_monitoring->SetSendDataToServer(flag); break;
    case S::MonitorSendDataTime: m_monitoring->SetSendDataTime(ToFileTime(time)); break;
    case S::MonitorMaxSendDataOffset: m_monitoring->SetMaxSendDataOffset(number); break;

    // Brindle
    case S::ProfileId: m_profile->SetId(number); break;
    case S::ProfileEnforce: m_profile->SetEnabled(flag); break;
    case S::ProfileDescription: m_profile->SetDescription(std::u16string(raw)); break;
    case S::ProfileAllowCustomScheme: m_profile->SetAllowCustomScheme(flag); break;
    case S::ProfileShowTaskBarIcon: m_profile->SetShowTaskBarIcon(flag); break;
    case S::ProfileRequirePasswordOnWake: m_profile->SetRequirePasswordOnWake(flag); break;
    case S::SchemeGuid: {
        const auto guid = Values::Guid(text);
        if (!guid) throw CClientConfigException(u"Invalid guid: {0:%s}", text);
        m_currentScheme.Guid = *guid;
        break;
    }
    case S::MonitorsOffAfter: v.MonitorsOffAfter = number; break;
    case S::DisksOffAfter: v.DisksOffAfter = number; break;
    case S::StandbyAfter: v.StandbyAfter = number; break;
    case S::HibernateAfter: v.HibernateAfter = number; break;
    case S::USBSelectiveSuspend: v.USBSelectiveSuspend = CPowerSchemeValues::EnableDisableFromStr(text); break;
    case S::HybridSleep: v.HybridSleep = CPowerSchemeValues::EnableDisableFromStr(text); break;
    case S::AdaptiveDisplayTimeout: v.AdaptiveDisplayTimeout = CPowerSchemeValues::EnableDisableFromStr(text); break;
    case S::PowerButtonAction: v.PowerButtonAction = CPowerSchemeValues::StateChangeSettingFromStr(text); break;
    case S::SleepButtonAction: v.SleepButtonAction = CPowerSchemeValues::StateChangeSettingFromStr(text); break;
    case S::LidCloseAction: v.LidCloseAction = CPowerSchemeValues::StateChangeSettingFromStr(text); break;
    case S::StartMenuPowerButton: v.StartMenuPowerButton = CPowerSchemeValues::StartMenuSettingFromStr(text); break;
    case S::WirelessAdapter: v.WirelessAdapter = CPowerSchemeValues::WirelessSettingFromStr(text); break;
    case S::PCIPowerManagement: v.PCIPowerManagement = CPowerSchemeValues::PCISettingFromStr(text); break;
    case S::SearchIndexing: v.SearchIndexing = CPowerSchemeValues::SeachIndexingFromStr(text); break;
    case S::WhenSharingMedia: v.WhenSharingMedia = CPowerSchemeValues::WhenSharingMediaFromStr(text); break;
    case S::MinimumProcessorState: v.MinimumProcessorState = CPowerSchemeValues::NumberFromStr(text); break;
    case S::MaximumProcessorState: v.MaximumProcessorState = CPowerSchemeValues::NumberFromStr(text); break;
    case S::SleepEnabled: m_currentSleepTimer.Enabled = number; break;
    case S::SleepIdleThreshold: m_currentSleepTimer.IdleThreshold = number; break;
    case S::SleepCPUBusyThreshold: m_currentSleepTimer.CPUBusyThreshold = number; break;
    case S::SleepDiskBusyThreshold: m_currentSleepTimer.DiskBusyThreshold = number; break;
    case S::SleepNetworkBusyThreshold: m_currentSleepTimer.NetworkBusyThreshold = number; break;
    case S::SleepMessage: m_currentSleepTimer.Message = std::u16string(text); break;
    case S::SleepMessageDisplayMinutes: m_currentSleepTimer.MessageDisplayMinutes = number; break;

    // ScheduleTask
    case S::TimeOfDay:
        time.Second = 0;
        m_currentTask.TimeOfDay = ToFileTime(time);
        break;
    case S::DayOfWeek: m_currentTask.DaysOfWeek = static_cast<std::uint8_t>(m_currentTask.DaysOfWeek | day); break;
    case S::SchemeName: m_currentTask.SchemeId = SchemeNumber(std::u16string(text)); break;
    case S::UseCustomSchemeIfAllowed: m_currentTask.UseCustomSchemeIfAllowed = number; break;
    case S::WakeClientForChange:
        m_currentTask.WakeClientForChange = flag ? ProfileTaskSettings::WakeForChange : ProfileTaskSettings::DoNotWakeForChange;
        break;
    case S::PowerState: m_currentTask.PowerState = PowerStateFromText(text); break;
    case S::AllowUserSkip: m_currentTask.AllowUserSkip = number; break;
    case S::DelayAllowed: m_currentTask.AllowUserDelay = number; break;
    case S::MaxDelayHours: m_currentTask.MaxDelayHours = number; break;
    case S::CloseAllApps: m_currentTask.CloseAllApps = number; break;
    case S::TaskMessage:
        if (raw.size() > kMaxTaskMessageUnits) {
            Log(qxlog::Warn(), u"A task message of {0:%d} characters was cut to its first {1:%d}.",
                static_cast<std::int32_t>(std::min<std::size_t>(raw.size(), INT32_MAX)),
                static_cast<std::int32_t>(kMaxTaskMessageUnits));
        }
        m_currentTask.Message = std::u16string(plat::CutToUnits(raw, kMaxTaskMessageUnits));
        break;
    case S::TaskMessageDisplayMinutes: m_currentTask.MessageDisplayMinutes = number; break;

    // AppProtection
    case S::AppProtId: m_appProtection->SetId(number); break;
    case S::AppProtEnforce: m_appProtection->SetEnabled(flag); break;
    case S::AppAction: app->SetProtectionAction(text); break;
    case S::SaveScript: app->SetSaveScript(std::u16string(text)); break;
    case S::RestoreScript: app->SetRestoreScript(std::u16string(text)); break;
    case S::SaveScriptLanguage: app->SetSaveScriptLanguage(text); break;
    case S::RestoreScriptLanguage: app->SetRestoreScriptLanguage(text); break;
    case S::NetworkOrLocal: app->SetNetworkOrLocal(text); break;
    case S::ReportProtectionEvents: app->SetReportProtectionEvents(text); break;
    case S::ProtectedTransition: app->AddProtectedTransition(text); break;
    case S::ExecutableImageName: app->AddExecutableImage(std::u16string(text)); break;
    case S::AppWindowTitle: app->AddWindowTitle(std::u16string(text)); break;
    case S::AppWindowClass: app->AddWindowClass(std::u16string(text)); break;
    case S::ExecutableImageNameItem:
        m_appProtection->AddAppByName(std::u16string(text), &CProtectedAppSettings::AddExecutableImage);
        break;
    case S::WindowTitleItem:
        m_appProtection->AddAppByName(std::u16string(text), &CProtectedAppSettings::AddWindowTitle);
        break;
    case S::WindowClassItem:
        m_appProtection->AddAppByName(std::u16string(text), &CProtectedAppSettings::AddWindowClass);
        break;

    // WakeUpSettings
    case S::WakeByKeyboard: m_wakeUp->WakeByKeyboard = CWakeUpSettings::StringToEnum(text); break;
    case S::WakeByMouse: m_wakeUp->WakeByMouse = CWakeUpSettings::StringToEnum(text); break;
    case S::SetNIC1: m_wakeUp->SetNIC1 = CWakeUpSettings::StringToEnum(text); break;
    case S::SetNIC2: m_wakeUp->SetNIC2 = CWakeUpSettings::StringToEnum(text); break;
    case S::SetNIC3: m_wakeUp->SetNIC3 = CWakeUpSettings::StringToEnum(text); break;

    // Scripts
    case S::Script:
        if (!raw.empty()) {
            std::u16string_view script = raw;
            if (script.front() == u'\n') script.remove_prefix(1);
            m_target->SetScript(m_scriptName, std::u16string(script));
        }
        m_scriptName.clear();
        break;

    default:
        break;
    }
}
