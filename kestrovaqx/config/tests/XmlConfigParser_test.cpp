#include <gtest/gtest.h>

#include <expat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/config/XmlConfigParseState.h"
#include "kestrovaqx/config/XmlConfigSchema.h"
#include "kestrovaqx/config/XmlConfigValues.h"
#include "kestrovaqx/config/XmlParseException.h"

using testsupport::ScopedLogCapture;
using S = XmlConfigState;
using App = CProtectedAppSettings;
using Task = ProfileTaskSettings;

namespace {

std::string Doc(const std::string& body) { return "<ClientConfiguration>" + body + "</ClientConfiguration>"; }

CClientConfig Parse(const std::string& document)
{
    CClientConfig config;
    CXmlConfigParseState state(config);
    state.Parse(document.data(), document.size());
    return config;
}

std::string ReadCorpus(const char* name)
{
    std::ifstream in(std::string(KQX_CONFIG_CORPUS) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Hms(FILETIME ft)
{
    std::uint8_t h = 0, m = 0, s = 0;
    FileTimeToTimeOfDay(ft, h, m, s);
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", h, m, s);
    return text;
}

enum class Fails { Nothing, Structure, Value, Sanity };

struct Outcome {
    Fails kind = Fails::Nothing;
    std::string message; // the exception's text, or the logged line of a sanity failure
};

Outcome TryParse(const std::string& document)
{
    ScopedLogCapture log;
    Outcome out;
    try {
        Parse(document);
    } catch (const CClientConfigException& e) {
        out = {Fails::Structure, ToUtf8(e.GetErrorText())};
    } catch (const CXmlParseException& e) {
        out = {Fails::Value, ToUtf8(e.GetText())};
    } catch (const CQuorlanException& e) {
        std::string logged;
        for (const auto& m : log->Messages()) {
            if (m.rfind("Failed sanity test", 0) == 0) logged = m;
        }
        out = {Fails::Sanity, std::string(e.what()) + ": " + logged};
    }
    return out;
}

// The document that reaches a leaf of the table, with `inner` as its content.
std::string PathTo(const XmlConfigElement& element, const std::string& inner)
{
    const std::string name = element.name.empty() ? "Script" : ToUtf8(element.name);
    const std::string open = element.state == S::Scheme ? "<Scheme Name=\"S\">" : "<" + name + ">";
    const std::string here = open + inner + "</" + name + ">";
    if (element.parent == S::Root) return Doc(here);
    return PathTo(*FindConfigState(element.parent), here);
}

} // namespace

TEST(XmlConfigSchema, TableIsConsistent)
{
    std::set<std::pair<S, std::u16string>> seen;
    for (const auto& e : ConfigElementTable()) {
        const std::string where = ToUtf8(e.name);
        EXPECT_TRUE(seen.emplace(e.parent, std::u16string(e.name)).second) << "twice at one place: " << where;
        if (e.parent != S::Root) {
            const XmlConfigElement* parent = FindConfigState(e.parent);
            ASSERT_NE(parent, nullptr) << where;
            EXPECT_FALSE(parent->leaf) << where << " under a leaf";
        }
        // Rows of one kind at several places agree on everything but the parent.
        const XmlConfigElement* first = FindConfigState(e.state);
        EXPECT_EQ(first->name, e.name) << where;
        EXPECT_EQ(first->onceOnly, e.onceOnly) << where;
        EXPECT_EQ(first->leaf, e.leaf) << where;
        EXPECT_EQ(first->converter, e.converter) << where;
        EXPECT_EQ(e.leaf, e.converter != XmlValueType::None) << where;
    }
    // The elements that repeat freely.
    std::set<std::u16string> repeating;
    for (const auto& e : ConfigElementTable()) {
        if (!e.onceOnly) repeating.insert(e.name.empty() ? u"<any script>" : std::u16string(e.name));
    }
    EXPECT_EQ(repeating, (std::set<std::u16string>{u"ScheduleTask", u"Scheme", u"Application", u"Item", u"Name",
                                                   u"ProtectedTransition", u"DayOfWeek", u"SetPowerState",
                                                   u"SetScheme", u"<any script>"}));
}

TEST(XmlConfigParser, EveryTypedLeafRejectsABadValueAndEveryLeafAChild)
{
    int typed = 0;
    for (const auto& e : ConfigElementTable()) {
        if (!e.leaf) continue;
        const std::string where = ToUtf8(e.name);

        const Outcome child = TryParse(PathTo(e, "<Child/>"));
        EXPECT_EQ(child.kind, Fails::Structure) << where;
        EXPECT_EQ(child.message, "Invalid state 3 during HandleStartElement") << where;

        const char* bad = nullptr;
        Fails expected = Fails::Value;
        switch (e.converter) {
        case XmlValueType::Boolean: bad = "maybe"; break;
        case XmlValueType::Integer: bad = "x1"; break;
        case XmlValueType::Unsigned: bad = "-1"; break;
        case XmlValueType::Time: bad = "24:00"; break;
        case XmlValueType::Minutes: bad = " Never"; break;
        case XmlValueType::Day: bad = "Someday"; break;
        case XmlValueType::Guid: bad = "nope"; expected = Fails::Structure; break;
        default: continue;
        }
        ++typed;
        const Outcome value = TryParse(PathTo(e, bad));
        EXPECT_EQ(value.kind, expected) << where;
        if (expected == Fails::Value) {
            EXPECT_EQ(value.message, std::string(bad).substr(bad[0] == ' ' ? 1 : 0)) << where;
        }
    }
    EXPECT_GT(typed, 40);
}

TEST(XmlConfigParser, StructureErrors)
{
    struct Case {
        const char* what;
        std::string document;
        Fails kind;
        std::string message;
    };
    const std::string brindle = "<Brindle><Schemes>";
    const std::string app = "<AppProtection><Applications><Application Name=\"A\">";
    const Case cases[] = {
        {"wrong root", "<Configuration><Monitoring/></Configuration>", Fails::Structure,
         "The document element is 'Configuration'; a configuration starts with 'ClientConfiguration'"},
        {"root in another case", "<clientconfiguration/>", Fails::Structure,
         "The document element is 'clientconfiguration'; a configuration starts with 'ClientConfiguration'"},
        {"leaf with a child", Doc("<Monitoring><Enabled>true<b>x</b></Enabled></Monitoring>"), Fails::Structure,
         "Invalid state 3 during HandleStartElement"},
        {"script with a child", Doc("<Scripts><Script Name=\"s\"><x/></Script></Scripts>"), Fails::Structure,
         "Invalid state 3 during HandleStartElement"},
        {"scheme without a name", Doc(brindle + "<Scheme name=\"lower\"/></Schemes></Brindle>"), Fails::Structure,
         "Scheme is missing a name"},
        {"duplicate scheme (names trimmed)", Doc(brindle + "<Scheme Name=\"A\"/><Scheme Name=\" A \"/></Schemes></Brindle>"),
         Fails::Structure, "Multiple schemes were found with the name 'A'"},
        {"GUID with braces",
         Doc(brindle + "<Scheme Name=\"A\"><Guid> {0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9} </Guid></Scheme></Schemes></Brindle>"),
         Fails::Structure, "Invalid guid: {0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"},
        {"bad power state",
         Doc("<Brindle><ScheduleTasks><ScheduleTask><Action><SetPowerState><PowerState>off</PowerState>"
             "</SetPowerState></Action></ScheduleTask></ScheduleTasks></Brindle>"),
         Fails::Structure, "Invalid power state: off"},
        {"bad protection action", Doc(app + "<Action>Stop</Action></Application></Applications></AppProtection>"),
         Fails::Sanity, "CQuorlanException: Failed sanity test \"Unrecongnized protection action of Stop.\""},
        {"bad network or local", Doc(app + "<NetworkOrLocal>Both</NetworkOrLocal></Application></Applications></AppProtection>"),
         Fails::Sanity, "CQuorlanException: Failed sanity test \"Unrecongnized network or local value of Both.\""},
        {"bad wake-up choice", Doc("<WakeUpSettings><SetNIC2>Enable</SetNIC2></WakeUpSettings>"), Fails::Sanity,
         "CQuorlanException: Failed sanity test \"Unrecognized enumeration value of Enable\""},
        {"bad boolean", Doc("<Monitoring><Enabled> yes </Enabled></Monitoring>"), Fails::Value, "yes"},
        {"negative unsigned", Doc("<TraceLogging><LogCountLimit>-3</LogCountLimit></TraceLogging>"), Fails::Value, "-3"},
        {"mismatched tag", Doc("<Monitoring></Brindle>"), Fails::Sanity,
         "CQuorlanException: Failed sanity test \"Parse error at line 1=mismatched tag\""},
        {"cut short", "<ClientConfiguration>\n<Monitoring>\n<ID>3</ID>", Fails::Sanity,
         "CQuorlanException: Failed sanity test \"Parse error at line 3=no element found\""},
        {"empty document", "", Fails::Sanity, "CQuorlanException: Failed sanity test \"Parse error at line 1=no element found\""},
        {"external entity", "<!DOCTYPE c [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><ClientConfiguration>&e;</ClientConfiguration>",
         Fails::Nothing, ""},
    };
    for (const auto& c : cases) {
        const Outcome out = TryParse(c.document);
        EXPECT_EQ(out.kind, c.kind) << c.what;
        if (c.kind == Fails::Sanity) {
            EXPECT_EQ(out.message.substr(0, c.message.size()), c.message) << c.what;
        } else {
            EXPECT_EQ(out.message, c.message) << c.what;
        }
    }
}

TEST(XmlConfigParser, SkippedAndRepeatedElements)
{
    struct Case {
        const char* what;
        std::string body;
        std::function<void(const CClientConfig&)> check;
    };
    const std::string scheme = "<Brindle><Schemes><Scheme Name=\"S\">";
    const std::string schemeEnd = "</Scheme></Schemes></Brindle>";
    const std::string task = "<Brindle><ScheduleTasks><ScheduleTask>";
    const std::string taskEnd = "</ScheduleTask></ScheduleTasks></Brindle>";
    const Case cases[] = {
        {"second Monitoring leaves the first untouched",
         "<Monitoring><ID>5</ID><Enabled>false</Enabled></Monitoring><Monitoring><ID>6</ID></Monitoring>",
         [](const CClientConfig& c) {
             EXPECT_EQ(c.Monitoring->GetId(), 5);
             EXPECT_FALSE(c.Monitoring->IsEnabled());
         }},
        {"second Brindle leaves protection of the profile on",
         "<Brindle><Enforce>true</Enforce><ID>3</ID></Brindle><Brindle><ID>4</ID></Brindle>",
         [](const CClientConfig& c) {
             EXPECT_TRUE(c.Profile->IsEnabled());
             EXPECT_EQ(c.Profile->GetId(), 3);
         }},
        {"second AppProtection leaves Enforce and the applications",
         "<AppProtection><Enforce>true</Enforce><WindowTitles><Item>t</Item></WindowTitles></AppProtection>"
         "<AppProtection><Enforce>false</Enforce><WindowTitles><Item>u</Item></WindowTitles></AppProtection>",
         [](const CClientConfig& c) {
             EXPECT_TRUE(c.AppProtection->IsEnabled());
             ASSERT_EQ(c.AppProtection->GetApplications().size(), 1u);
             EXPECT_EQ(c.AppProtection->GetApplications()[0].GetWindowTitles(), App::PatternSet{u"T"});
         }},
        {"second Scripts section skipped",
         "<Scripts><S Name=\"a\">1</S></Scripts><Scripts><S Name=\"a\">2</S><S Name=\"b\">3</S></Scripts>",
         [](const CClientConfig& c) { EXPECT_EQ(c.Scripts, (std::map<std::u16string, std::u16string>{{u"a", u"1"}})); }},
        {"second leaf skipped", "<Monitoring><ID>1</ID><ID>2</ID></Monitoring>",
         [](const CClientConfig& c) { EXPECT_EQ(c.Monitoring->GetId(), 1); }},
        {"second DaysOfWeek does not clear the days",
         task + "<When><DaysOfWeek><DayOfWeek>Monday</DayOfWeek><DayOfWeek>Monday</DayOfWeek><DayOfWeek>Friday</DayOfWeek>"
                "</DaysOfWeek><DaysOfWeek><DayOfWeek>Sunday</DayOfWeek></DaysOfWeek></When>" + taskEnd,
         [](const CClientConfig& c) { EXPECT_EQ(c.Profile->GetTasks().at(0).DaysOfWeek, Task::Monday | Task::Friday); }},
        {"second PluggedIn skipped",
         scheme + "<PluggedIn><StandbyAfter>5</StandbyAfter></PluggedIn><PluggedIn><StandbyAfter>6</StandbyAfter></PluggedIn>" +
             schemeEnd,
         [](const CClientConfig& c) { EXPECT_EQ(c.Profile->GetSchemes().at(0).PluggedIn.StandbyAfter, 300); }},
        {"unknown element in a scheme skipped whole, even with a PluggedIn inside",
         scheme + "<Extra><PluggedIn><StandbyAfter>9</StandbyAfter></PluggedIn></Extra>"
                  "<PluggedIn><StandbyAfter>2</StandbyAfter></PluggedIn><Batteries><HibernateAfter>3</HibernateAfter></Batteries>" +
             schemeEnd,
         [](const CClientConfig& c) {
             const auto& s = c.Profile->GetSchemes().at(0);
             EXPECT_EQ(s.PluggedIn.StandbyAfter, 120);
             EXPECT_EQ(s.Batteries.HibernateAfter, 180);
         }},
        {"section names below an unknown element mean nothing",
         "<Unknown><Monitoring><ID>9</ID></Monitoring></Unknown>",
         [](const CClientConfig& c) { EXPECT_FALSE(c.Monitoring.has_value()); }},
        {"leaves in the wrong section are skipped", "<Monitoring><Level>Error</Level><Enforce>true</Enforce></Monitoring>",
         [](const CClientConfig& c) { EXPECT_EQ(c.Monitoring->GetId(), -1); }},
        {"second ScheduleTask is read",
         "<Brindle><ScheduleTasks><ScheduleTask/><ScheduleTask><Action><SetPowerState/></Action></ScheduleTask>"
         "</ScheduleTasks></Brindle>",
         [](const CClientConfig& c) {
             ASSERT_EQ(c.Profile->GetTasks().size(), 2u);
             EXPECT_EQ(c.Profile->GetTasks()[0].Kind, Task::SetScheme);
             EXPECT_EQ(c.Profile->GetTasks()[1].Kind, Task::SetPowerState);
         }},
        {"the later of SetScheme and SetPowerState sets the kind, both keep their fields",
         task + "<Action><SetPowerState><PowerState>Reboot</PowerState></SetPowerState>"
                "<SetScheme><SchemeName>X</SchemeName><UseCustomSchemeIfAllowed>true</UseCustomSchemeIfAllowed></SetScheme>"
                "</Action>" + taskEnd,
         [](const CClientConfig& c) {
             const Task& t = c.Profile->GetTasks().at(0);
             EXPECT_EQ(t.Kind, Task::SetScheme);
             EXPECT_EQ(t.PowerState, 4);
             EXPECT_EQ(t.UseCustomSchemeIfAllowed, 1);
         }},
        {"an empty task is all zero", task + taskEnd,
         [](const CClientConfig& c) { EXPECT_EQ(c.Profile->GetTasks().at(0), Task{}); }},
        {"text between children ignored, a leaf's pieces joined",
         "<Brindle>stray<Description> a<!-- c --> b<![CDATA[<c>]]>&amp; </Description>text</Brindle>",
         [](const CClientConfig& c) { EXPECT_EQ(c.Profile->GetDescription(), u" a b<c>& "); }},
        {"repeated patterns collapse, transitions OR",
         "<AppProtection><Applications><Application Name=\"A\"><ExecutableImages><Name> a.exe </Name><Name>A.EXE</Name>"
         "</ExecutableImages><ProtectedTransitions><ProtectedTransition>Sleep</ProtectedTransition>"
         "<ProtectedTransition>sleep</ProtectedTransition><ProtectedTransition>Shutdown</ProtectedTransition>"
         "</ProtectedTransitions></Application></Applications></AppProtection>",
         [](const CClientConfig& c) {
             const App& a = c.AppProtection->GetApplications().at(0);
             EXPECT_EQ(a.GetExecutableImages(), App::PatternSet{u"A.EXE"});
             EXPECT_EQ(a.GetProtectedTransitions(), App::Sleep | App::Shutdown);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CClientConfig config;
        ASSERT_NO_THROW(config = Parse(Doc(c.body)));
        c.check(config);
    }
}

TEST(XmlConfigParser, EmptyRootAndEmptySections)
{
    for (const char* document : {"<ClientConfiguration/>", "<ClientConfiguration>only text</ClientConfiguration>"}) {
        const CClientConfig c = Parse(document);
        EXPECT_FALSE(c.AppProtection || c.Monitoring || c.Profile || c.TraceLog || c.WakeUp) << document;
        EXPECT_TRUE(c.Scripts.empty());
    }

    const CClientConfig c = Parse(Doc("<Monitoring/><TraceLogging/><Brindle/><AppProtection/><WakeUpSettings/>"));
    EXPECT_EQ(c.Monitoring->GetId(), -1);
    EXPECT_TRUE(c.Monitoring->IsEnabled());
    EXPECT_FALSE(c.Monitoring->IsHourlyDetail());
    FILETIME send = 0;
    EXPECT_EQ(Hms(c.Monitoring->GetSendDataTime(send)), "00:01:01");
    EXPECT_EQ(c.TraceLog->GetLevel(), 2);
    EXPECT_EQ(c.TraceLog->GetLogSizeLimit(), 1024 * 1024);
    EXPECT_EQ(c.TraceLog->GetLogCountLimit(), 5);
    EXPECT_EQ(c.Profile->GetId(), -1);
    EXPECT_FALSE(c.Profile->IsEnabled());
    EXPECT_TRUE(c.Profile->GetSchemes().empty());
    EXPECT_EQ(c.AppProtection->GetId(), -1);
    EXPECT_EQ(*c.WakeUp, CWakeUpSettings{});
}

TEST(XmlConfigParser, RichDocumentFieldByField)
{
    const CClientConfig c = Parse(ReadCorpus("rich.xml"));

    ASSERT_TRUE(c.TraceLog);
    EXPECT_EQ(c.TraceLog->GetId(), 7);
    EXPECT_EQ(c.TraceLog->GetLevel(), 3);
    EXPECT_EQ(c.TraceLog->GetLogSizeLimit(), 2048 * 1024);
    EXPECT_EQ(c.TraceLog->GetLogCountLimit(), 9);

    ASSERT_TRUE(c.Monitoring);
    EXPECT_EQ(c.Monitoring->GetId(), -12);
    EXPECT_FALSE(c.Monitoring->IsEnabled());
    EXPECT_TRUE(c.Monitoring->GetCollectUserActivityData());
    EXPECT_TRUE(c.Monitoring->IsHourlyDetail());
    EXPECT_FALSE(c.Monitoring->GetSendDataToServer());
    FILETIME send = 0;
    EXPECT_EQ(Hms(c.Monitoring->GetSendDataTime(send)), "23:45:06");
    EXPECT_EQ(c.Monitoring->GetMaxSendDataOffset(), 3600);

    ASSERT_TRUE(c.Profile);
    const CProfileSettings& p = *c.Profile;
    EXPECT_EQ(p.GetId(), 42);
    EXPECT_TRUE(p.IsEnabled());
    EXPECT_EQ(p.GetDescription(), u"  Office & lab  "); // not trimmed
    EXPECT_TRUE(p.GetAllowCustomScheme());
    EXPECT_TRUE(p.GetShowTaskBarIcon());
    EXPECT_TRUE(p.GetRequirePasswordOnWake());

    ASSERT_EQ(p.GetSchemes().size(), 2u);
    const CQuorlanPowerScheme& day = p.GetSchemes()[0];
    EXPECT_EQ(day.Name, u"Day"); // trimmed
    EXPECT_EQ(day.Id, 0);
    EXPECT_EQ(day.GetGUIDAsStr(), u"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    CPowerSchemeValues mains;
    mains.MonitorsOffAfter = 600;
    mains.DisksOffAfter = 0;
    mains.StandbyAfter = 1800;
    mains.HibernateAfter = 0;
    mains.USBSelectiveSuspend = 1;
    mains.HybridSleep = 0;
    mains.AdaptiveDisplayTimeout = -1;
    mains.PowerButtonAction = 3;
    mains.SleepButtonAction = 1;
    mains.StartMenuPowerButton = 1;
    mains.LidCloseAction = 0;
    mains.WirelessAdapter = 3;
    mains.PCIPowerManagement = 1;
    mains.SearchIndexing = 1;
    mains.WhenSharingMedia = 2;
    mains.MinimumProcessorState = 5;
    mains.MaximumProcessorState = 100;
    EXPECT_TRUE(day.PluggedIn.IsEqual(mains));
    EXPECT_EQ(day.PluggedIn.USBSelectiveSuspend, 1);
    CPowerSchemeValues battery;
    battery.MonitorsOffAfter = 120;
    battery.DisksOffAfter = 180;
    battery.StandbyAfter = 240;
    battery.HibernateAfter = 300;
    battery.LidCloseAction = 2;
    EXPECT_TRUE(day.Batteries.IsEqual(battery));
    CSleepTimerSettings timer;
    timer.Enabled = 0;
    timer.IdleThreshold = 15;
    timer.CPUBusyThreshold = 30;
    timer.DiskBusyThreshold = 40;
    timer.NetworkBusyThreshold = 500;
    timer.Message = u"Going to sleep"; // trimmed
    timer.MessageDisplayMinutes = 3;
    EXPECT_EQ(day.SleepTimer, timer);
    const CQuorlanPowerScheme& night = p.GetSchemes()[1];
    EXPECT_EQ(night.Name, u"Night");
    EXPECT_EQ(night.Id, 1);
    EXPECT_TRUE(night.Guid.IsZero());
    EXPECT_TRUE(night.PluggedIn.IsEqual(CPowerSchemeValues{}));
    EXPECT_EQ(night.SleepTimer, CSleepTimerSettings{});

    ASSERT_EQ(p.GetTasks().size(), 2u);
    Task scheme;
    scheme.Kind = Task::SetScheme;
    TimeOfDayToFileTime(7, 30, 0, scheme.TimeOfDay); // seconds dropped
    scheme.DaysOfWeek = Task::Monday | Task::Friday;
    scheme.SchemeId = 1;
    scheme.WakeClientForChange = Task::DoNotWakeForChange;
    scheme.UseCustomSchemeIfAllowed = 1;
    EXPECT_EQ(p.GetTasks()[0], scheme);
    Task power;
    power.Kind = Task::SetPowerState;
    TimeOfDayToFileTime(22, 0, 0, power.TimeOfDay);
    power.DaysOfWeek = Task::Sunday;
    power.PowerState = 2;
    power.AllowUserSkip = 1;
    power.CloseAllApps = 1;
    power.WakeClientForChange = Task::WakeForChange;
    power.Message = u" Save your work <now> "; // not trimmed
    power.MessageDisplayMinutes = 10;
    power.AllowUserDelay = 1;
    power.MaxDelayHours = 4;
    EXPECT_EQ(p.GetTasks()[1], power);
    EXPECT_NO_THROW(p.ValidateTaskSchemes());

    ASSERT_TRUE(c.AppProtection);
    EXPECT_EQ(c.AppProtection->GetId(), 5);
    EXPECT_TRUE(c.AppProtection->IsEnabled());
    ASSERT_EQ(c.AppProtection->GetApplications().size(), 2u);
    const App& editor = c.AppProtection->GetApplications()[0];
    EXPECT_EQ(editor.GetAppFriendlyName(), u" Editor "); // taken unchanged
    EXPECT_EQ(editor.GetProtectionAction(), App::RunScript);
    EXPECT_EQ(editor.GetSaveScriptName(), u"save editor");
    EXPECT_EQ(editor.GetSaveScriptLanguage(), App::JavaScript);
    EXPECT_EQ(editor.GetRestoreScriptName(), u"restore editor");
    EXPECT_EQ(editor.GetRestoreScriptLanguage(), App::VisualBasic);
    EXPECT_EQ(editor.GetNetworkOrLocal(), App::Local);
    EXPECT_EQ(editor.GetProtectedTransitions(), App::Sleep | App::Hibernate);
    EXPECT_TRUE(editor.GetReportProtectionEvents());
    EXPECT_EQ(editor.GetExecutableImages(), App::PatternSet{u"EDITOR.EXE"});
    EXPECT_EQ(editor.GetWindowTitles(), App::PatternSet{u"* - EDITOR"});
    EXPECT_EQ(editor.GetWindowClasses(), App::PatternSet{u"EDITORFRAME"});
    const App& backup = c.AppProtection->GetApplications()[1]; // from the section's own title list
    EXPECT_EQ(backup.GetProtectionAction(), App::StopTransition);
    EXPECT_EQ(backup.GetProtectedTransitions(), App::Shutdown);
    EXPECT_EQ(backup.GetWindowTitles(), App::PatternSet{u"BACKUP RUNNING"});

    ASSERT_TRUE(c.WakeUp);
    EXPECT_EQ(c.WakeUp->WakeByKeyboard, WakeUpChoice::Enable);
    EXPECT_EQ(c.WakeUp->WakeByMouse, WakeUpChoice::Disable);
    EXPECT_EQ(c.WakeUp->SetNIC1, WakeUpChoice::NoChange);
    EXPECT_EQ(c.WakeUp->SetNIC2, WakeUpChoice::Enable);
    EXPECT_EQ(c.WakeUp->SetNIC3, WakeUpChoice::Disable);

    // The first line end after the start tag goes; a Name that is not the first attribute names nothing.
    EXPECT_EQ(c.Scripts, (std::map<std::u16string, std::u16string>{{u"save editor", u"WScript.Echo(\"a < b\");\n"},
                                                                    {u"", u"x"}}));
}

TEST(XmlConfigParser, TaskNamingASchemeBeforeItAppears)
{
    const CClientConfig c = Parse(Doc(
        "<Brindle><ScheduleTasks>"
        "<ScheduleTask><Action><SetScheme><SchemeName> Later </SchemeName></SetScheme></Action></ScheduleTask>"
        "<ScheduleTask><Action><SetScheme><SchemeName>Missing</SchemeName></SetScheme></Action></ScheduleTask>"
        "</ScheduleTasks><Schemes><Scheme Name=\"First\"/><Scheme Name=\"Later\"/><Scheme Name=\"later\"/></Schemes>"
        "</Brindle>"));
    const auto& tasks = c.Profile->GetTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].SchemeId, 0);
    EXPECT_EQ(tasks[1].SchemeId, 1);
    const auto& schemes = c.Profile->GetSchemes();
    ASSERT_EQ(schemes.size(), 3u);
    EXPECT_EQ(schemes[0].Id, 2); // First
    EXPECT_EQ(schemes[1].Id, 0); // Later, as the first task named it
    EXPECT_EQ(schemes[2].Id, 3); // names are compared with their case
    // The task that names no scheme of the document is for the file reader to reject.
    EXPECT_THROW(c.Profile->ValidateTaskSchemes(), CClientConfigException);
}

TEST(XmlConfigParser, Encodings)
{
    const std::u16string body = u"<ClientConfiguration><Brindle><Description>caf\u00e9 \U0001F600</Description></Brindle>"
                                u"</ClientConfiguration>";
    const std::u16string expected = u"caf\u00e9 \U0001F600";

    // A wide string keeps whatever declaration its file had.
    for (const std::u16string declaration : {u"<?xml version=\"1.0\" encoding=\"utf-8\"?>",
                                             u"<?xml version=\"1.0\" encoding=\"utf-16\"?>", u"\uFEFF", u""}) {
        CClientConfig c;
        CXmlConfigParseState state(c);
        ASSERT_NO_THROW(state.Parse(declaration + body)) << ToUtf8(declaration);
        EXPECT_EQ(c.Profile->GetDescription(), expected);
    }

    // Bytes: UTF-8 by default, UTF-16 found from the byte-order mark.
    const std::string utf8 = ToUtf8(body);
    EXPECT_EQ(Parse(utf8).Profile->GetDescription(), expected);
    std::string utf16 = "\xFF\xFE";
    for (char16_t ch : u"<?xml version=\"1.0\" encoding=\"utf-16\"?>" + body) {
        utf16.push_back(static_cast<char>(ch & 0xFF));
        utf16.push_back(static_cast<char>(ch >> 8));
    }
    EXPECT_EQ(Parse(utf16).Profile->GetDescription(), expected);

    // A wide document cut short is an error like any other.
    CClientConfig c;
    CXmlConfigParseState state(c);
    EXPECT_THROW(state.Parse(std::u16string_view(body).substr(0, body.size() - 3)), CQuorlanException);
}

TEST(XmlConfigParser, TaskMessageIsCutTo511Units)
{
    auto parseMessage = [](const std::u16string& message, testsupport::CaptureAppender& log) {
        log.Clear();
        const std::string document =
            Doc("<Brindle><ScheduleTasks><ScheduleTask><Action><SetPowerState><Message>" + ToUtf8(message) +
                "</Message></SetPowerState></Action></ScheduleTask></ScheduleTasks></Brindle>");
        return Parse(document).Profile->GetTasks().at(0).Message;
    };
    ScopedLogCapture log;
    const std::u16string exact(511, u'm');
    EXPECT_EQ(parseMessage(exact, *log), exact);
    EXPECT_FALSE(log->Contains("was cut"));

    EXPECT_EQ(parseMessage(exact + u"xyz", *log), exact);
    EXPECT_TRUE(log->Contains("A task message of 514 characters was cut to its first 511."));

    // A character outside the basic plane is not cut in two.
    const std::u16string pair = std::u16string(510, u'm') + u"\U0001F600";
    EXPECT_EQ(parseMessage(pair, *log), std::u16string(510, u'm'));
}

TEST(XmlConfigParser, ElementTextAndDocumentCaps)
{
    // Lines make Expat report the text in many pieces: the limit holds for their sum.
    const std::size_t cap = CXmlConfigParseState::kMaxElementTextBytes;
    std::string text;
    text.reserve(cap + 1);
    const std::string line = std::string(63, 'e') + "\n";
    while (text.size() < cap) text += line;
    text.resize(cap);
    const auto script = [](const std::string& body) {
        return Doc("<Scripts><Script Name=\"s\">" + body + "</Script></Scripts>");
    };
    EXPECT_EQ(Parse(script(text)).Scripts.at(u"s").size(), cap);
    try {
        Parse(script(text + "x"));
        ADD_FAILURE() << "no exception";
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(ToUtf8(e.GetErrorText()), "The text of an element at line " + std::to_string(cap / 64 + 1) +
                                                " is longer than its limit of 4194304 bytes");
    }
    // Text that is not collected (outside a leaf) does not count.
    EXPECT_NO_THROW(Parse(Doc("<Unknown>" + text + "x</Unknown>")));

    // Whole documents in memory, in both forms.
    CClientConfig c;
    const std::string big(CXmlConfigParseState::kMaxDocumentBytes + 1, ' ');
    for (const auto& parse : std::initializer_list<std::function<void(CXmlConfigParseState&)>>{
             [&](CXmlConfigParseState& state) { state.Parse(big.data(), big.size()); },
             [&](CXmlConfigParseState& state) {
                 state.Parse(std::u16string(CXmlConfigParseState::kMaxDocumentBytes / 2 + 1, u' '));
             }}) {
        CXmlConfigParseState state(c);
        try {
            parse(state);
            ADD_FAILURE() << "no exception";
        } catch (const CClientConfigException& e) {
            EXPECT_NE(ToUtf8(e.GetErrorText()).find("is larger than its limit of 16777216 bytes"), std::string::npos);
        }
    }
}

TEST(XmlConfigParser, ClampsAndLoggedFallbacks)
{
    ScopedLogCapture log;
    const CClientConfig c = Parse(Doc(
        "<TraceLogging><Level>Verbose</Level><LogSizeLimitKb>4294967295</LogSizeLimitKb>"
        "<LogCountLimit>3000000000</LogCountLimit></TraceLogging>"
        "<Monitoring><DetailType>hourly</DetailType><MaxSendDataOffset>99999999999</MaxSendDataOffset></Monitoring>"
        "<Brindle><Schemes><Scheme Name=\"S\"><PluggedIn><StandbyAfter>4294967295</StandbyAfter>"
        "<WirelessAdapter>Max</WirelessAdapter></PluggedIn></Scheme></Schemes></Brindle>"));
    EXPECT_EQ(c.TraceLog->GetLevel(), 2);
    EXPECT_TRUE(log->Contains("Invalid trace level: Verbose"));
    EXPECT_EQ(c.TraceLog->GetLogSizeLimit(), (INT32_MAX / 1024) * 1024);
    EXPECT_EQ(c.TraceLog->GetLogCountLimit(), INT32_MAX);
    EXPECT_FALSE(c.Monitoring->IsHourlyDetail());
    EXPECT_TRUE(log->Contains("Invalid monitor type: hourly"));
    EXPECT_EQ(c.Monitoring->GetMaxSendDataOffset(), INT32_MAX);
    const auto& values = c.Profile->GetSchemes().at(0).PluggedIn;
    EXPECT_EQ(values.StandbyAfter, CXmlConfigValues::kMaxTimeoutSeconds);
    EXPECT_EQ(values.WirelessAdapter, CPowerSchemeValues::DoNotChange);
    EXPECT_TRUE(log->Contains("Unrecognized wireless power value of Max."));
}

TEST(XmlConfigParser, PiecewiseFeedingGivesTheSameResult)
{
    // The file reader feeds its own parser in pieces; here one byte at a time.
    const std::string document = ReadCorpus("rich.xml");
    CClientConfig whole = Parse(document);
    CClientConfig pieces;
    CXmlConfigParseState state(pieces);
    XML_Parser parser = XML_ParserCreate(nullptr);
    ASSERT_NE(parser, nullptr);
    state.Attach(parser);
    for (std::size_t i = 0; i < document.size(); ++i) {
        const bool last = i + 1 == document.size();
        state.Check(parser, XML_Parse(parser, &document[i], 1, last ? XML_TRUE : XML_FALSE));
    }
    XML_ParserFree(parser);
    EXPECT_EQ(pieces.Profile->GetTasks(), whole.Profile->GetTasks());
    EXPECT_EQ(pieces.Profile->GetDescription(), whole.Profile->GetDescription());
    EXPECT_EQ(pieces.Scripts, whole.Scripts);
    EXPECT_EQ(pieces.AppProtection->GetApplications().size(), whole.AppProtection->GetApplications().size());
}

TEST(XmlConfigParser, FailureInsideAHandlerStopsThePieceThatRaisedIt)
{
    const std::string document = Doc("<Monitoring><Enabled>no</Enabled><ID>5</ID></Monitoring>");
    CClientConfig config;
    CXmlConfigParseState state(config);
    XML_Parser parser = XML_ParserCreate(nullptr);
    state.Attach(parser);
    try {
        state.Check(parser, XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE));
        ADD_FAILURE() << "no exception";
    } catch (const CXmlParseException& e) {
        EXPECT_EQ(e.GetText(), u"no");
    }
    XML_ParserFree(parser);
    EXPECT_EQ(config.Monitoring->GetId(), -1); // nothing after the failure was read
}

TEST(XmlConfigParser, HandlersAndStack)
{
    try {
        CXmlConfigParseState::HandleStartElement(nullptr, "ClientConfiguration", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(e.GetErrorText(), u"Null user data");
    }
    EXPECT_THROW(CXmlConfigParseState::HandleEndElement(nullptr, "x"), CClientConfigException);
    EXPECT_THROW(CXmlConfigParseState::HandleCharacterData(nullptr, "x", 1), CClientConfigException);

    CClientConfig config;
    CXmlConfigParseState state(config);
    state.PushState(S::Root, false, false);
    state.PushState(S::Monitoring, true, false);
    state.PopState();
    state.PushState(S::Monitoring, true, false); // once-only: the second is skipped
    EXPECT_EQ(state.GetCurrentState(), S::Skip);
    state.PopState();
    state.PushState(S::MonitorId, true, true); // a leaf collects its text one level further down
    EXPECT_EQ(state.GetCurrentState(), S::Text);
    EXPECT_EQ(state.GetDepth(), 3u);
    state.PopState();
    state.PopState();
    state.PopState();
    EXPECT_EQ(state.GetCurrentState(), S::Document);

    ScopedLogCapture log;
    state.PopState();
    EXPECT_TRUE(log->Contains("CXmlConfigParseState::PopState called on empty stack"));
    EXPECT_EQ(state.GetCurrentState(), S::Document);
}

TEST(WakeUpSettings, ChoicesAndTheirTexts)
{
    const CWakeUpSettings defaults;
    EXPECT_EQ(defaults.WakeByKeyboard, WakeUpChoice::NoChange);
    EXPECT_EQ(defaults.SetNIC3, WakeUpChoice::NoChange);
    for (auto [choice, text] : {std::pair{WakeUpChoice::NoChange, u"nochange"}, std::pair{WakeUpChoice::Enable, u"enable"},
                                std::pair{WakeUpChoice::Disable, u"disable"}}) {
        EXPECT_EQ(CWakeUpSettings::StringToEnum(text), choice);
        EXPECT_EQ(CWakeUpSettings::EnumToString(choice), text);
    }
    ScopedLogCapture log;
    EXPECT_THROW(CWakeUpSettings::StringToEnum(u"NoChange"), CQuorlanException);
    EXPECT_TRUE(log->Contains("Unrecognized enumeration value of NoChange"));
    EXPECT_THROW(CWakeUpSettings::EnumToString(static_cast<WakeUpChoice>(3)), CQuorlanException);
    EXPECT_TRUE(log->Contains("Unrecognized enumeration value of 3"));

    CWakeUpSettings changed;
    changed.SetNIC2 = WakeUpChoice::Disable;
    EXPECT_NE(changed, defaults);
}
