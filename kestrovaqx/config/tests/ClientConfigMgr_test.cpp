#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CryptoHelper.h"
#include "common/PropertyService.h"
#include "common/QuorlanException.h"
#include "common/RegistryHelpers.h"
#include "common/Scheduler.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ConfigExceptionRecorder.h"
#include "kestrovaqx/config/XmlConfigParseState.h"
#include "kestrovaqx/config/XmlConfigProvider.h"
#include "platform/base/HangGuard.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/base/Clock.h"
#include "platform/sync/Sync.h"

using namespace std::chrono_literals;
using testsupport::ScopedLogCapture;

namespace {

// Every notification as "kind:listener:value", in call order, from any thread.
class CallLog {
public:
    void Add(std::string entry)
    {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(std::move(entry));
        }
        Poke();
    }
    // Wakes Await to look at its condition again (something else it reads changed).
    void Poke()
    {
        { std::lock_guard lock(m_waitMutex); }
        m_changed.notify_all();
    }
    // Until the condition holds, looked at after every entry or poke; false after
    // the time-out. The condition must not wait for a lock that a notifier holds.
    bool Await(const std::function<bool()>& condition, std::chrono::milliseconds timeout = plat::testing::kHangGuard)
    {
        std::unique_lock lock(m_waitMutex);
        return m_changed.wait_for(lock, timeout, condition);
    }
    std::vector<std::string> Entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    std::size_t Count(const std::string& prefix) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& e : m_entries) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
    std::mutex m_waitMutex;
    std::condition_variable m_changed;
};

// Holds the folder watcher each time it has nothing left to do, so a test changes
// the folder and moves the clock while the watcher is known to be idle, then lets
// it take all of that in one step.
class WatcherGate {
public:
    // The watcher's idle hook.
    void Idle()
    {
        std::unique_lock lock(m_mutex);
        const std::uint64_t mine = ++m_idle;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open || m_released >= mine; });
    }
    // Until the watcher is held; false after the time-out.
    bool AwaitHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, plat::testing::kHangGuard, [&] { return m_idle > m_released; });
    }
    // Lets the watcher go and waits until it is held again.
    bool Step()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = m_idle;
        }
        m_cv.notify_all();
        return AwaitHeld();
    }
    // Holds the watcher no more, so it can run into a reload or end.
    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_idle = 0;
    std::uint64_t m_released = 0;
    bool m_open = false;
};

class RecordingListener : public IMonitorSettingsChangeListener,
                          public IProfileSettingsChangeListener,
                          public IAppProtSettingsChangeListener,
                          public ITraceSettingsChangeListener,
                          public IWakeUpSettingsChangeListener,
                          public IWOWChangeListener,
                          public IAlwaysOnChangeListener,
                          public IKeepAliveChangeListener {
public:
    RecordingListener(CallLog& log, std::string name) : m_log(log), m_name(std::move(name)) {}

    void OnMonitorSettingsChange(const CMonitorSettings& s) override
    {
        Record("monitor", s.GetId());
        if (onMonitor) onMonitor(s);
    }
    void OnProfileSettingsChange(const CProfileSettings& s) override { Record("profile", s.GetId()); }
    void OnAppProtSettingsChange(const CAppProtSettings& s) override { Record("appprot", s.GetId()); }
    void OnTraceSettingsChange(const CTraceLogSettings& s) override { Record("trace", s.GetId()); }
    void OnWakeUpSettingsChange(const CWakeUpSettings& s) override { Record("wakeup", static_cast<int>(s.WakeByMouse)); }
    void OnWOWSettingsChange(bool isProxy) override { Record("wol", isProxy); }
    void OnAlwaysOnSettingsChange(bool alwaysOn) override { Record("alwayson", alwaysOn); }
    void OnKeepAliveSettingsChange(std::int32_t interval) override { Record("keepalive", interval); }

    // Extra behaviour of a test, run after the record.
    std::function<void(const CMonitorSettings&)> onMonitor;

private:
    void Record(const char* kind, int value) { m_log.Add(std::string(kind) + ":" + m_name + ":" + std::to_string(value)); }

    CallLog& m_log;
    std::string m_name;
};

class FakeRecorder : public IConfigExceptionRecorder {
public:
    void SaveException(CExceptionRecord& record) override
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
    }
    std::vector<CExceptionRecord> Records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CExceptionRecord> m_records;
};

// A document with the monitoring id and, optionally, more sections.
std::string Document(int monitorId, const std::string& more = {})
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ClientConfiguration>\r\n<Monitoring><ID>" +
           std::to_string(monitorId) + "</ID><Enabled>true</Enabled></Monitoring>\r\n" + more +
           "</ClientConfiguration>\r\n";
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ClientConfigMgrTest : public ::testing::Test {
protected:
    ClientConfigMgrTest()
    {
        EXPECT_EQ(m_service.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
        m_properties.Load(u"KestrovaQX");
    }
    ~ClientConfigMgrTest() override
    {
        // The scheduler's task and the watcher call into the manager: both end
        // first, the watcher no longer held.
        m_gate.Open();
        if (m_scheduler) m_scheduler->Shutdown();
        m_scheduler.reset();
        m_mgr.reset();
    }

    CClientConfigMgr& Make(std::chrono::milliseconds debounce = 1000ms) { return Build(debounce, false); }
    // A manager whose watcher keeps the manual clock's time (reloading one second
    // after a change) and stops at the gate whenever it is idle.
    CClientConfigMgr& MakeStepped() { return Build(1000ms, true); }
    CClientConfigMgr& Build(std::chrono::milliseconds debounce, bool stepped)
    {
        ClientConfigMgrCollaborators c;
        c.recorder = &m_recorder;
        c.loginUser = [] { return std::u16string(u"QA\\tester"); };
        c.properties = &m_properties;
        c.reloadLogSettings = [this] {
            ++m_logReloads;
            m_log.Poke();
        };
        c.createGuid = [this](GUID* guid) {
            if (m_guidFailure != S_OK) return m_guidFailure;
            *guid = MakeGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
            return S_OK;
        };
        c.debounce = debounce;
        if (stepped) {
            c.clock = &m_clock;
            c.watcherIdle = [this] { m_gate.Idle(); };
        }
        m_mgr = std::make_unique<CClientConfigMgr>(c);
        m_mgr->SetConfigDir(FromUtf8(m_configDir));
        return *m_mgr;
    }
    void RegisterAll(RecordingListener& l)
    {
        m_mgr->AddMonitorSettingsChangeListener(&l);
        m_mgr->AddProfileSettingsChangeListener(&l);
        m_mgr->AddTraceSettingsChangeListener(&l);
        m_mgr->AddAppProtSettingsChangeListener(&l);
        m_mgr->AddWakeUpSettingsChangeListener(&l);
        m_mgr->AddWOWChangeListener(&l);
        m_mgr->AddAlwaysOnChangeListener(&l);
        m_mgr->AddKeepAliveChangeListener(&l);
    }
    void SetSource(std::int32_t source) { SetRegistryDWORD(m_service, u"ConfigSource", source); }
    // A plain write, as an editor makes it.
    void Put(const std::string& name, const std::string& bytes)
    {
        std::filesystem::create_directories(m_configDir);
        std::ofstream(m_configDir + "/" + name, std::ios::binary) << bytes;
    }
    std::string ServerConfigPath() const { return m_configDir + "/ServerConfig.xml"; }
    // With a stepped manager whose watcher is held: a change, then a second on.
    void ChangeAndLetASecondPass(const std::string& name, const std::string& bytes)
    {
        Put(name, bytes);
        ASSERT_TRUE(m_gate.Step());
        m_clock.AdvanceSeconds(1);
        ASSERT_TRUE(m_gate.Step());
    }
    std::size_t LinesContaining(const std::string& fragment)
    {
        std::size_t n = 0;
        for (const auto& m : m_capture->Messages()) n += m.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
    std::int32_t CurrentMonitorId() const
    {
        CMonitorSettings m;
        m_mgr->GetMonitorSettings(m);
        return m.GetId();
    }

    testsupport::ScopedStateRoot m_root;
    ScopedLogCapture m_capture;
    plat::ManualClock m_clock;
    WatcherGate m_gate;
    plat::RegKey m_service;
    CPropertyService m_properties;
    FakeRecorder m_recorder;
    std::atomic<int> m_logReloads{0};
    HRESULT m_guidFailure = S_OK;
    std::string m_configDir = m_root.Join("Data/Config");
    CallLog m_log;
    RecordingListener m_a{m_log, "A"};
    RecordingListener m_b{m_log, "B"};
    std::unique_ptr<CScheduler> m_scheduler;
    std::unique_ptr<CClientConfigMgr> m_mgr;
};

} // namespace

// ---- listeners and notification -----------------------------------------------------

TEST_F(ClientConfigMgrTest, SetConfigNotifiesEachKindInOrderAndEveryRegistration)
{
    CClientConfigMgr& mgr = Make();
    RegisterAll(m_a);
    mgr.AddMonitorSettingsChangeListener(&m_b);
    mgr.AddMonitorSettingsChangeListener(&m_b);
    EXPECT_THROW(mgr.AddProfileSettingsChangeListener(nullptr), CQuorlanException);
    EXPECT_TRUE(m_capture->Contains("Trying to add a NULL listener"));

    CClientConfig config;
    config.Monitoring = CMonitorSettings(7);
    config.Profile = CProfileSettings(8);
    config.WakeUp = CWakeUpSettings();
    config.WakeUp->WakeByMouse = WakeUpChoice::Disable;
    mgr.SetConfig(CClientConfigMgr::OriginStored, &config);
    // The parts it lacks go to their defaults (trace and protection: id -1).
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:7", "monitor:B:7", "monitor:B:7", "profile:A:8",
                                                         "trace:A:-1", "appprot:A:-1", "wakeup:A:2"}));

    // Identical settings are announced again; none at all means every default.
    m_log.Clear();
    mgr.SetConfig(CClientConfigMgr::OriginStored, nullptr);
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:-1", "monitor:B:-1", "monitor:B:-1", "profile:A:-1",
                                                         "trace:A:-1", "appprot:A:-1", "wakeup:A:0"}));
    // A configuration without monitoring means monitoring on, unlike the settings
    // held before any load.
    EXPECT_TRUE(mgr.IsMonitorEnabled());
    CTraceLogSettings trace(3);
    mgr.GetTraceLogSettings(trace);
    EXPECT_EQ(trace.GetLogCountLimit(), 5);
}

TEST_F(ClientConfigMgrTest, BeforeAnyLoadMonitoringIsOff)
{
    CClientConfigMgr& mgr = Make();
    EXPECT_FALSE(mgr.IsMonitorEnabled());
    EXPECT_FALSE(mgr.IsProfileEnabled());
    EXPECT_FALSE(mgr.IsAppProtEnabled());
    CTraceLogSettings trace;
    mgr.GetTraceLogSettings(trace);
    EXPECT_EQ(trace.GetLogCountLimit(), 0);
    EXPECT_EQ(mgr.GetConfigSource(), CClientConfigMgr::SourceUnknown);
}

TEST_F(ClientConfigMgrTest, AThrowingListenerIsLoggedAndTheOthersStillHear)
{
    CClientConfigMgr& mgr = Make();
    m_a.onMonitor = [](const CMonitorSettings&) { throw std::runtime_error("listener broke"); };
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.AddMonitorSettingsChangeListener(&m_b);
    EXPECT_NO_THROW(mgr.SetMonitorSettings(CClientConfigMgr::OriginStored, CMonitorSettings(4)));
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:4", "monitor:B:4"}));
    EXPECT_EQ(CurrentMonitorId(), 4);
    EXPECT_TRUE(m_capture->Contains("A Monitor listener failed"));
}

TEST_F(ClientConfigMgrTest, WolProxyNotifiesOnChangeAndLogsEveryCall)
{
    CClientConfigMgr& mgr = Make();
    mgr.AddWOWChangeListener(&m_a);
    auto countLines = [this](const std::string& text) {
        int n = 0;
        for (const auto& m : m_capture->Messages()) n += m == text ? 1 : 0;
        return n;
    };
    mgr.SetWOLProxy(false);
    EXPECT_TRUE(m_log.Entries().empty());
    EXPECT_EQ(countLines("Client was notified that it IS NOT a WOW proxy."), 1);
    mgr.SetWOLProxy(true);
    mgr.SetWOLProxy(true);
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"wol:A:1"}));
    EXPECT_EQ(countLines("Client was notified that it IS a WOW proxy."), 2);
    EXPECT_TRUE(mgr.IsWOLProxy());
}

TEST_F(ClientConfigMgrTest, RegistryRefreshNotifiesOnChangeAlwaysOnBeforeKeepAliveBeforeSettings)
{
    SetRegistryBool(m_service, u"AlwaysOn", true);
    SetRegistryDWORD(m_service, u"KeepAliveInterval", 90);
    CClientConfigMgr& mgr = Make();
    RegisterAll(m_a);
    mgr.Load();
    const auto first = m_log.Entries();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], "alwayson:A:1");
    EXPECT_EQ(first[1], "keepalive:A:90");
    EXPECT_EQ(first[2].rfind("monitor:A:", 0), 0u);
    EXPECT_EQ(m_logReloads.load(), 1);

    // An unchanged value notifies nobody; the start-up's last call always does.
    m_log.Clear();
    mgr.ReloadRegistryValues();
    EXPECT_TRUE(m_log.Entries().empty());
    mgr.NotifyKeepAliveListeners();
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"keepalive:A:90"}));
    SetRegistryDWORD(m_service, u"KeepAliveInterval", 0);
    mgr.ReloadRegistryValues();
    mgr.NotifyKeepAliveListeners();
    EXPECT_EQ(m_log.Count("keepalive:A:0"), 2u);
}

// ---- server changes and saving ----------------------------------------------------------

TEST_F(ClientConfigMgrTest, ServerChangeIsRefusedWhileLocalFilesAreTheSource)
{
    SetSource(1);
    Put("config.xml", Document(5));
    CClientConfigMgr& mgr = Make();
    mgr.Load();
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.SetMonitorSettings(CClientConfigMgr::OriginServer, CMonitorSettings(99));
    EXPECT_TRUE(m_capture->Contains(
        "Ignoring configuration change from the server since we are receiving configurations via XML."));
    EXPECT_TRUE(m_log.Entries().empty());
    EXPECT_EQ(CurrentMonitorId(), 5);
    EXPECT_FALSE(std::filesystem::exists(ServerConfigPath()));
}

TEST_F(ClientConfigMgrTest, ServerChangeIsStoredWithTheOtherFourThenAnnounced)
{
    CClientConfigMgr& mgr = Make();
    mgr.Load();
    CProfileSettings profile(12);
    mgr.SetProfileSettings(CClientConfigMgr::OriginStored, profile);
    mgr.AddMonitorSettingsChangeListener(&m_a);
    m_a.onMonitor = [this](const CMonitorSettings&) {
        // Saved before the listeners hear of it.
        EXPECT_TRUE(std::filesystem::exists(ServerConfigPath()));
    };
    mgr.SetMonitorSettings(CClientConfigMgr::OriginServer, CMonitorSettings(21));
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:21"}));

    const auto stored = CXmlConfigProvider::ParseConfigFile(FromUtf8(ServerConfigPath()));
    ASSERT_TRUE(stored->Monitoring && stored->Profile && stored->TraceLog && stored->AppProtection && stored->WakeUp);
    EXPECT_EQ(stored->Monitoring->GetId(), 21);
    EXPECT_EQ(stored->Profile->GetId(), 12);
    EXPECT_TRUE(m_recorder.Records().empty());
    // CR LF line ends, owner-only.
    EXPECT_NE(ReadAll(ServerConfigPath()).find("</Monitoring>\r\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(ServerConfigPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientConfigMgrTest, AFailedSaveKeepsTheChangeRecordsCode12AndNotifies)
{
    CClientConfigMgr& mgr = Make();
    mgr.Load();
    // A folder in the file's place: the rename over it fails.
    std::filesystem::create_directories(ServerConfigPath());
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.SetMonitorSettings(CClientConfigMgr::OriginServer, CMonitorSettings(33));

    EXPECT_EQ(CurrentMonitorId(), 33);
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:33"}));
    const auto records = m_recorder.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetEventType(), EventException);
    EXPECT_EQ(records[0].GetEventCause(), ExcConfigSaveError);
    EXPECT_EQ(records[0].GetDescription(), u"Could not save Monitor settings to the XML file.");
    EXPECT_EQ(records[0].GetUser(), u"QA\\tester");
    EXPECT_TRUE(m_capture->Contains("Could not save Monitor settings to the XML file."));
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(m_configDir))
        EXPECT_EQ(entry.path().filename(), "ServerConfig.xml");
}

// ---- loading and sources ------------------------------------------------------------------

TEST_F(ClientConfigMgrTest, AbsentSourceLoadsTheLegacyRegistryValues)
{
    CClientConfigMgr& mgr = Make();
    RegisterAll(m_a);
    mgr.Load();
    EXPECT_EQ(mgr.GetConfigSource(), CClientConfigMgr::SourceServer);
    EXPECT_FALSE(m_capture->Contains("Changing configuration source"));
    EXPECT_TRUE(m_capture->Contains("Cannot find server configuration file at"));
    EXPECT_TRUE(m_capture->Contains("Loading client configuration from the registry."));
    // The legacy monitoring default is off, unlike a reset's.
    EXPECT_EQ(m_log.Count("monitor:A:-1"), 1u);
    EXPECT_FALSE(mgr.IsMonitorEnabled());
    // The folder was made, written by its owner alone; others only pass through.
    struct stat st {};
    ASSERT_EQ(::stat(m_configDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);
}

TEST_F(ClientConfigMgrTest, StoredServerConfigurationIsLoadedWithItsServerId)
{
    Put("ServerConfig.xml", Document(41));
    SetRegistryWSTR(m_service, u"ServerId", u"server-7");
    CClientConfigMgr& mgr = Make();
    mgr.Load();
    EXPECT_EQ(CurrentMonitorId(), 41);
    EXPECT_EQ(mgr.GetServerId(), u"server-7");
    EXPECT_TRUE(m_capture->Contains("Loading client configuration from "));
}

TEST_F(ClientConfigMgrTest, UnreadableStoredConfigurationFallsBackAndListenersAreConfigured)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"cut short", Document(3).substr(0, 60)},
        {"bad value", "<ClientConfiguration><Monitoring><Enabled>maybe</Enabled></Monitoring></ClientConfiguration>"},
        {"bad wake-up choice",
         "<ClientConfiguration><WakeUpSettings><WakeByMouse>on</WakeByMouse></WakeUpSettings></ClientConfiguration>"},
        {"not XML", "\x01\x02garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        m_capture->Clear();
        Put("ServerConfig.xml", c.bytes);
        CClientConfigMgr& mgr = Make();
        mgr.AddMonitorSettingsChangeListener(&m_a);
        mgr.Load();
        EXPECT_TRUE(m_capture->Contains("Loading client configuration from the registry."));
        EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:-1"}));
    }

    // Legacy values that do not read either end in the defaults.
    plat::RegKey profile;
    ASSERT_EQ(profile.Create(m_service, u"Profile", KEY_ALL_ACCESS), ERROR_SUCCESS);
    SetRegistryWSTR(profile, u"BrindleXML", u"<ClientConfiguration><Brindle>");
    m_log.Clear();
    CClientConfigMgr& mgr = Make();
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.Load();
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:-1"}));
    EXPECT_TRUE(mgr.IsMonitorEnabled());
}

TEST_F(ClientConfigMgrTest, HostileStoredConfigurationIsRefusedAndTheRegistryTakesItsPlace)
{
    const plat::testing::HostileFiles bait;
    for (const plat::testing::Hostile hostileKind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(hostileKind));
        bait.Put(ServerConfigPath(), hostileKind, CXmlConfigParseState::kMaxDocumentBytes);
        m_capture->Clear();
        CClientConfigMgr& mgr = Make();
        mgr.Load();
        EXPECT_EQ(CurrentMonitorId(), -1);
        EXPECT_TRUE(m_capture->Contains("Could not read the server configuration file " + ServerConfigPath() +
                                        ": Could not open config file " + ServerConfigPath() + ": it is "));
        EXPECT_TRUE(m_capture->Contains("Loading client configuration from the registry."));

        // Nor is it replaced by the configuration the service stores.
        if (hostileKind == plat::testing::Hostile::OverCap) {
            mgr.SaveServerConfig();
            EXPECT_NE(ReadAll(ServerConfigPath()).find("<ClientConfiguration>"), std::string::npos);
        } else {
            EXPECT_THROW(mgr.SaveServerConfig(), COSException);
            EXPECT_TRUE(m_capture->Contains("Could not write file " + ServerConfigPath() + ": it is "));
            EXPECT_TRUE(bait.StillThere(ServerConfigPath(), hostileKind, CXmlConfigParseState::kMaxDocumentBytes));
        }
        EXPECT_TRUE(bait.OutsideUntouched());
    }
}

TEST_F(ClientConfigMgrTest, HostileScriptFileIsLeftAndTheRestOfTheConfigurationApplies)
{
    SetSource(1);
    const plat::testing::HostileFiles bait;
    const std::string script = ToUtf8(JoinPath(m_properties.GetScriptsDir(), CCryptoHelper().HashString(u"s")));
    for (const plat::testing::Hostile hostileKind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(hostileKind));
        m_capture->Clear();
        std::filesystem::remove_all(m_configDir);
        if (hostileKind == plat::testing::Hostile::OverCap) {
            // A script over its cap cannot come from a configuration: the file
            // holding it is refused while it is read, and nothing is written.
            std::filesystem::remove_all(script);
            Put("config2.xml", Document(2, "<Scripts><Script Name=\"s\">" +
                                               std::string(CXmlConfigParseState::kMaxElementTextBytes + 1, 'x') +
                                               "</Script></Scripts>"));
            Put("config1.xml", Document(1));
            Make().Load();
            EXPECT_EQ(CurrentMonitorId(), 1);
            EXPECT_TRUE(m_capture->Contains("is longer than its limit of 4194304 bytes"));
            EXPECT_FALSE(std::filesystem::exists(script));
            continue;
        }
        bait.Put(script, hostileKind, CXmlConfigParseState::kMaxElementTextBytes);
        Put("config.xml", Document(3, "<Scripts><Script Name=\"s\">WScript.Echo(1)</Script></Scripts>"));
        Make().Load();
        EXPECT_EQ(CurrentMonitorId(), 3);
        EXPECT_TRUE(m_capture->Contains("Could not write file " + script + ": it is "));
        EXPECT_TRUE(bait.StillThere(script, hostileKind, CXmlConfigParseState::kMaxElementTextBytes));
        EXPECT_TRUE(bait.OutsideUntouched());
    }
}

TEST_F(ClientConfigMgrTest, ConfigurationFolderMustBeAbsolute)
{
    CClientConfigMgr& mgr = Make();
    EXPECT_THROW(mgr.SetConfigDir(u""), CQuorlanException);
    EXPECT_TRUE(m_capture->Contains("Empty string passed for sConfigDir argument to CClientConfigMgr::InitInstance"));
    EXPECT_THROW(mgr.SetConfigDir(u"relative/Config"), CQuorlanException);
    EXPECT_EQ(mgr.GetConfigDir(), FromUtf8(m_configDir));
}

TEST_F(ClientConfigMgrTest, AFolderThatCannotBeMadeIsLoggedAndTheLoadGoesOn)
{
    std::ofstream(m_root.Join("plain"), std::ios::binary) << "x";
    CClientConfigMgr& mgr = Make();
    mgr.SetConfigDir(FromUtf8(m_root.Join("plain/Config")));
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.Load();
    EXPECT_TRUE(m_capture->Contains("Could not create directory " + m_root.Join("plain/Config") +
                                    ": (Error 3) The system cannot find the path specified."));
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:-1"}));
}

TEST_F(ClientConfigMgrTest, LocalFilesWithoutMonitoringMeanMonitoringOnAndTheirScriptsAreSaved)
{
    SetSource(1);
    Put("config.xml", "<ClientConfiguration><Scripts><Script Name=\"save editor\">WScript.Echo(1)</Script>"
                      "</Scripts></ClientConfiguration>");
    CClientConfigMgr& mgr = Make();
    mgr.Load();
    EXPECT_EQ(mgr.GetConfigSource(), CClientConfigMgr::SourceXml);
    EXPECT_TRUE(mgr.IsMonitorEnabled());
    const std::u16string file = JoinPath(m_properties.GetScriptsDir(), CCryptoHelper().HashString(u"save editor"));
    EXPECT_EQ(ReadAll(ToUtf8(file)), "WScript.Echo(1)");
}

TEST_F(ClientConfigMgrTest, SourceSwitchesThroughTheRegistryChangeTask)
{
    Put("ServerConfig.xml", Document(10));
    Put("config.xml", Document(20));
    m_scheduler = std::make_unique<CScheduler>();
    m_scheduler->Init(u"tests");
    CClientConfigMgr& mgr = MakeStepped();
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.LoadAndNotify(*m_scheduler);
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:10"}));
    const std::size_t handles = plat::sync::testhooks::OpenHandleCount();

    SetSource(1);
    ASSERT_TRUE(m_log.Await([&] { return m_log.Count("monitor:A:20") == 1; }));
    EXPECT_EQ(mgr.GetConfigSource(), CClientConfigMgr::SourceXml);
    EXPECT_TRUE(m_capture->Contains("Changing configuration source from server to XML"));
    // The watcher now follows the files.
    ASSERT_TRUE(m_gate.AwaitHeld());
    ChangeAndLetASecondPass("config.xml", Document(21));
    EXPECT_EQ(m_log.Count("monitor:A:21"), 1u);

    m_gate.Open();
    SetSource(0);
    ASSERT_TRUE(m_log.Await([&] { return m_log.Count("monitor:A:10") == 2 && m_logReloads >= 3; }));
    EXPECT_TRUE(m_capture->Contains("Changing configuration source from XML to server"));
    EXPECT_TRUE(m_capture->Contains("Configuration source changed to Server. Requesting configuration from server."));
    EXPECT_TRUE(m_capture->Contains("Stopped watching the configuration folder"));
    // The files are no longer followed: the watcher's handles are all closed.
    EXPECT_EQ(plat::sync::testhooks::OpenHandleCount(), handles);
}

TEST_F(ClientConfigMgrTest, ABurstReloadsOneSecondAfterItsFirstChange)
{
    SetSource(1);
    Put("config.xml", Document(1, "<Scripts><Script Name=\"s\">x</Script></Scripts>"));
    // The scripts folder is there already (its creation is a change of the folder).
    std::filesystem::create_directories(ToUtf8(m_properties.GetScriptsDir()));
    CClientConfigMgr& mgr = MakeStepped();
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.Load();
    ASSERT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:1"}));
    ASSERT_TRUE(m_gate.AwaitHeld());

    Put("config.xml", Document(2, "<Scripts><Script Name=\"s\">y</Script></Scripts>"));
    ASSERT_TRUE(m_gate.Step());
    m_clock.Advance(600 * plat::kTicksPerMillisecond);
    Put("config1.xml", Document(3));
    Put("config.xml", Document(4, "<Scripts><Script Name=\"s\">z</Script></Scripts>"));
    ASSERT_TRUE(m_gate.Step());
    EXPECT_EQ(m_log.Entries().size(), 1u);
    // One second after the first change, though the last was 0.4 s ago.
    m_clock.Advance(400 * plat::kTicksPerMillisecond);
    ASSERT_TRUE(m_gate.Step()) << "no reload one second after the first change";
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:1", "monitor:A:4"}));

    // Saving the scripts of the reload was no change of the folder: two seconds
    // on, nothing is due when another change wakes the watcher.
    m_clock.AdvanceSeconds(2);
    Put("notes.txt", "x");
    ASSERT_TRUE(m_gate.Step());
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:1", "monitor:A:4"}));

    // The reload falls due while another change waits: the reload goes first,
    // as changes that never pause must not hold it back.
    m_clock.AdvanceSeconds(1);
    Put("config.xml", Document(5));
    const std::size_t changesSeen = LinesContaining("Got a directory change notification");
    std::size_t changesAtReload = 0;
    m_a.onMonitor = [&](const CMonitorSettings&) {
        changesAtReload = LinesContaining("Got a directory change notification");
    };
    ASSERT_TRUE(m_gate.Step());
    EXPECT_EQ(m_log.Entries().back(), "monitor:A:5");
    EXPECT_EQ(changesAtReload, changesSeen);
}

TEST_F(ClientConfigMgrTest, AFailedReloadKeepsTheSettingsInForce)
{
    SetSource(1);
    Put("config.xml", Document(5));
    CClientConfigMgr& mgr = MakeStepped();
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.Load();
    ASSERT_TRUE(m_gate.AwaitHeld());
    ChangeAndLetASecondPass("config.xml", "<ClientConfiguration><Monitoring>");
    EXPECT_TRUE(m_capture->Contains("Reloading client configuration after a file change notification failed"));
    EXPECT_EQ(CurrentMonitorId(), 5);
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:5"}));
    // The next good file is taken.
    ChangeAndLetASecondPass("config.xml", Document(6));
    EXPECT_EQ(CurrentMonitorId(), 6);
}

TEST_F(ClientConfigMgrTest, SwitchingWhileReloadsAreDueEndsInBoundedTime)
{
    SetSource(1);
    Put("config.xml", Document(1));
    CClientConfigMgr& mgr = Make(1ms);
    mgr.AddMonitorSettingsChangeListener(&m_a);
    mgr.Load();
    // Each round a reload falls due about 1 ms after a write while the source
    // switches away; the switch comes a little later every round, so the reload
    // meets every step of the switch.
    auto run = std::async(std::launch::async, [&] {
        SetSource(0);
        for (int i = 0; i < 200; ++i) {
            Put("config.xml", Document(100 + i));
            const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 11) % 2000);
            while (std::chrono::steady_clock::now() < due) {
            }
            mgr.UpdateConfigSource();
            SetSource(1);
            mgr.UpdateConfigSource();
            SetSource(0);
        }
        SetSource(1);
    });
    if (run.wait_for(plat::testing::kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "source switches and reloads wait for each other";
        std::abort(); // a deadlock cannot be unwound
    }
    run.get();
    mgr.UpdateConfigSource();
    EXPECT_EQ(mgr.GetConfigSource(), CClientConfigMgr::SourceXml);
    ASSERT_TRUE(m_log.Await([&] { return m_log.Count("monitor:A:299") > 0; }));
    EXPECT_EQ(CurrentMonitorId(), 299);
}

TEST_F(ClientConfigMgrTest, ServiceStopWaitsForTheWatcherAndNoneStartsAgain)
{
    SetSource(1);
    Put("config.xml", Document(1));
    CClientConfigMgr& mgr = MakeStepped();
    const auto mainThread = std::this_thread::get_id();
    std::promise<void> finish;
    const std::shared_future<void> finishing = finish.get_future().share();
    std::atomic<bool> left{false};
    m_a.onMonitor = [&](const CMonitorSettings&) {
        if (std::this_thread::get_id() == mainThread) return;
        finishing.wait(); // a long reload
        left = true;
    };
    mgr.AddMonitorSettingsChangeListener(&m_a);
    const std::size_t handles = plat::sync::testhooks::OpenHandleCount();
    mgr.Load();
    ASSERT_TRUE(m_gate.AwaitHeld());
    Put("config.xml", Document(2));
    ASSERT_TRUE(m_gate.Step());
    m_clock.AdvanceSeconds(1);
    m_gate.Open();
    ASSERT_TRUE(m_log.Await([&] { return m_log.Count("monitor:A:2") == 1; }));
    // The stop is asked for while the reload runs.
    auto stopping = std::async(std::launch::async, [&] { mgr.OnServiceStop(); });
    finish.set_value();
    stopping.get();
    EXPECT_TRUE(left.load());
    EXPECT_TRUE(m_capture->Contains("Stopped watching the configuration folder"));
    EXPECT_EQ(plat::sync::testhooks::OpenHandleCount(), handles);

    // A later switch back to local files loads them but starts no watcher: no
    // handle watches the folder.
    SetSource(0);
    mgr.UpdateConfigSource();
    SetSource(1);
    mgr.UpdateConfigSource();
    EXPECT_EQ(m_log.Count("monitor:A:2"), 2u);
    EXPECT_EQ(plat::sync::testhooks::OpenHandleCount(), handles);
}

// ---- server and client ids -------------------------------------------------------------

TEST_F(ClientConfigMgrTest, NewServerIdResetsSettingsUnlessLocalFilesRule)
{
    Put("ServerConfig.xml", Document(9));
    CClientConfigMgr& mgr = Make();
    mgr.Load();
    RegisterAll(m_a);
    mgr.SetServerId(u"srv");
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"monitor:A:-1", "profile:A:-1", "trace:A:-1", "appprot:A:-1",
                                                         "wakeup:A:0"}));
    EXPECT_EQ(mgr.GetServerId(), u"srv");
    // Written without a terminating NUL.
    std::vector<BYTE> data;
    DWORD type = 0;
    ASSERT_EQ(plat::RegQueryValueBytes(m_service, u"ServerId", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, (std::vector<BYTE>{'s', 0, 'r', 0, 'v', 0}));

    SetSource(1);
    mgr.UpdateConfigSource();
    m_log.Clear();
    mgr.SetServerId(u"other");
    EXPECT_TRUE(m_log.Entries().empty());

    // A failed write keeps the id in memory.
    plat::RegInjectFailure(plat::RegOp::Set, ERROR_ACCESS_DENIED);
    mgr.SetServerId(u"third");
    EXPECT_EQ(mgr.GetServerId(), u"third");
    EXPECT_TRUE(m_capture->Contains("Could not save server id, error=5"));
    plat::RegClearInjectedFailures();
}

TEST_F(ClientConfigMgrTest, EmptyClientIdBecomesANewGuidOrKeepsTheOldOne)
{
    CClientConfigMgr& mgr = Make();
    mgr.SetClientId(u"");
    EXPECT_EQ(m_properties.GetUniqueId(), u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    EXPECT_TRUE(m_capture->Contains("Changed client Id to '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}'"));

    m_guidFailure = E_FAIL;
    mgr.SetClientId(u"");
    EXPECT_TRUE(m_capture->Contains("Failed to generate a new client Id, error=0x80004005"));
    EXPECT_EQ(m_properties.GetUniqueId(), u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");

    mgr.SetClientId(u"given-id");
    EXPECT_EQ(m_properties.GetUniqueId(), u"given-id");
}
