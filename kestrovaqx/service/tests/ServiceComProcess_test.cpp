// The service's COM object called from other processes (posix_spawn, and as uid
// 65534): every slot, the callers each method allows and refuses, and a service
// stop seen by a client that still holds its pointers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "kestrovaqx/communication/ClientStatus.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/Guid.h"
#include "platform/com/Security.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"
#include "kestrovaqx/service/tests/StartedNotices.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVariable = "KQX_SERVICE_COM_CHILD";

bool InChild() { return std::getenv(kRoleVariable) != nullptr; }

char ReadByte(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

// ---------------------------------------------------------------------------
// The service's side

// Records what reaches the managers.
class FakeBackend final : public IServiceBackend {
public:
    std::vector<std::uint8_t> GetProfileBlob() override { return {1, 0, 0, 0, 1, 0, 0, 0}; }
    bool IsProfileEnabled() override { return true; }
    bool IsOverrideAllowed() override { return true; }
    bool GetOverrideBrindle() override
    {
        Note("GetOverrideBrindle");
        return m_override;
    }
    void SetOverrideBrindle(bool value) override
    {
        m_override = value;
        Note("SetOverrideBrindle " + std::to_string(value));
    }
    void OnUserLogin(const std::u16string& user, const std::u16string&) override { Note("login " + plat::Utf16ToUtf8(user)); }
    void OnUserLogout(const std::u16string& user, const std::u16string&) override { Note("logout " + plat::Utf16ToUtf8(user)); }
    HRESULT OnStateChangeComplete(DWORD session) override
    {
        Note("complete " + std::to_string(session));
        return S_OK;
    }
    void OnDisplayStateChange(std::int32_t state) override { Note("display " + std::to_string(state)); }
    void OnUserActivity() override { Note("activity"); }
    HRESULT AddStateChangeNotifier(IUnknown* notifier, const std::u16string& user) override
    {
        Note(std::string("add ") + (notifier ? "object " : "null ") + plat::Utf16ToUtf8(user));
        return S_OK;
    }
    HRESULT RemoveStateChangeNotifier(IUnknown*) override
    {
        Note("remove");
        return S_OK;
    }
    void SaveException(std::int32_t code, const std::u16string& user, const std::u16string& description) override
    {
        Note("exception " + std::to_string(code) + " " + plat::Utf16ToUtf8(user) + " " + plat::Utf16ToUtf8(description));
    }
    HRESULT GetConnectionInfo(ConnectionRecordBytes* record) override
    {
        record->fill(0);
        (*record)[0] = 1;                 // connected
        (*record)[16] = 'h';              // host "h"
        (*record)[80] = 0x90, (*record)[81] = 0x1F; // port 8080
        return S_OK;
    }
    PlatformDescriptionBytes GetClientInfo() override
    {
        PlatformDescriptionBytes bytes{};
        bytes[0] = 'P';
        bytes[kPlatformDescriptionSize - 1] = 0x7F;
        return bytes;
    }
    ClientStatusBytes GetClientStatus() override
    {
        // As the service fills it: before any profile the profile is -1.
        ClientStatusRecord r;
        if (FAILED(FillClientStatus(&r))) throw std::runtime_error("no status");
        return WriteClientStatus({r.profileId, r.profileError, r.profileEnforced, r.monitorId, r.monitorError,
                                  r.monitorEnabled, r.traceLogId, r.traceLogError});
    }
    void GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) override
    {
        *enabled = 1;
        record->fill(0);
        (*record)[0] = 7;
    }
    TraceLogSettingsBytes GetTraceLogSettings() override
    {
        TraceLogSettingsBytes bytes{};
        bytes[0] = 9;
        return bytes;
    }
    void GetAppProtInfo(std::int32_t* id, std::int32_t* enabled) override
    {
        *id = 12;
        *enabled = 1;
    }
    bool IsWOLProxy() override { return false; }
    void HoldConnection() override { Note("hold"); }
    void ConnectToServer(const std::u16string& server, std::int32_t port) override
    {
        Note("connect " + plat::Utf16ToUtf8(server) + ":" + std::to_string(port));
    }
    void ResumeAutoConnect() override { Note("resume"); }
    void SetLoggerLevel(const std::u16string& level, const std::u16string& logger) override
    {
        Note("level " + plat::Utf16ToUtf8(logger) + "=" + plat::Utf16ToUtf8(level));
    }
    std::u16string GetLoggerLevel(const std::u16string&) override { return u"DEBUG"; }
    void SendLogsNow() override { Note("sendlogs"); }

    std::vector<std::string> Take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_calls, {});
    }

private:
    void Note(const std::string& call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    bool m_override = false;
};

// Session 1 belongs to uid 0, session 2 to uid 65534; agents and processes as set.
class FakeSessions final : public ISessionDirectory {
public:
    bool SessionOfProcess(pid_t pid, DWORD* session) const override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_processes.find(pid);
        if (it == m_processes.end()) return false;
        *session = it->second;
        return true;
    }
    bool UserOfSession(DWORD session, uid_t* uid) const override
    {
        if (session == 1) *uid = 0;
        else if (session == 2) *uid = 65534;
        else return false;
        return true;
    }
    bool AgentOfSession(DWORD session, pid_t* pid) const override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_agents.find(session);
        if (it == m_agents.end()) return false;
        *pid = it->second;
        return true;
    }
    bool HasSession(uid_t uid) const override
    {
        std::lock_guard lock(m_mutex);
        return uid == 0 || (uid == 65534 && m_nobodyHasSession);
    }

    void PutProcess(pid_t pid, DWORD session, bool agent)
    {
        std::lock_guard lock(m_mutex);
        m_processes[pid] = session;
        if (agent) m_agents[session] = pid;
        if (session == 2) m_nobodyHasSession = true;
    }

private:
    mutable std::mutex m_mutex;
    std::map<pid_t, DWORD> m_processes;
    std::map<DWORD, pid_t> m_agents;
    bool m_nobodyHasSession = false;
};

bool KeyExists(std::u16string_view path)
{
    plat::RegKey key;
    return key.Open(HKEY_CLASSES_ROOT, path, KEY_READ) == ERROR_SUCCESS;
}

std::u16string ReadString(std::u16string_view path, std::u16string_view name)
{
    plat::RegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path, KEY_READ) != ERROR_SUCCESS) return u"<none>";
    DWORD type = 0;
    std::vector<BYTE> bytes;
    if (plat::RegQueryValueBytes(key, name, &type, &bytes) != ERROR_SUCCESS) return u"<none>";
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

ServedClass ServiceClass(std::shared_ptr<IServiceBackend> backend, std::shared_ptr<const ISessionDirectory> sessions)
{
    return {CLSID_KestrovaQXService, kKestrovaQXServiceProgId, u"KestrovaQX.KestrovaQXService", u"KestrovaQXService Class",
            CComPtr<IClassFactory>(MakeComObject<CKestrovaQXServiceFactory>(std::move(backend), std::move(sessions)).Get())};
}

class ServiceComProcessTest : public ::testing::Test {
protected:
    ServiceComProcessTest() : m_module(m_notices) {}

    void SetUp() override
    {
        RegisterServiceInterfaces();
        RegisterStateChangeInterfaces();
        CClientConfigMgr::GetInstance().ClearConfig();
        m_module.SetClassObjects({ServiceClass(m_backend, m_sessions)});
        ASSERT_EQ(0, m_module.Main(u"-RegServer"));
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair));
    }
    void TearDown() override
    {
        if (m_pair[0] >= 0) ::close(m_pair[0]);
        if (m_pair[1] >= 0) ::close(m_pair[1]);
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            plat::testing::WaitForTestProcess(m_child);
        }
        StopService();
    }

    void RunService()
    {
        auto started = m_notices.started.get_future();
        m_run = std::thread([this] { m_module.Run(); });
        ASSERT_EQ(std::future_status::ready, started.wait_for(plat::testing::kHangGuard));
    }
    void StopService()
    {
        if (!m_run.joinable()) return;
        plat::sync::SetEvent(m_module.GetStopEvent());
        m_run.join();
    }

    // Starts the child's test as uid (0: as this user) with its end of the pair.
    void StartChild(const std::string& test, uid_t uid)
    {
        const std::string setting = std::string(kRoleVariable) + "=1";
        m_child = uid == 0 ? plat::testing::StartTestInOtherProcess(test, setting, m_pair[1])
                           : plat::testing::StartAsUid(uid, test, setting, m_pair[1]);
        ::close(m_pair[1]);
        m_pair[1] = -1;
        ASSERT_GT(m_child, 0);
    }
    void Go() { ASSERT_EQ(1, ::write(m_pair[0], "g", 1)); }
    int ChildExit()
    {
        const int code = plat::testing::WaitForTestProcess(m_child);
        m_child = -1;
        return code;
    }

    plat::testing::TempStateRoot m_root;
    testsupport::StartedNotices m_notices;
    CServiceModule m_module;
    std::shared_ptr<FakeBackend> m_backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeSessions> m_sessions = std::make_shared<FakeSessions>();
    std::thread m_run;
    int m_pair[2] = {-1, -1};
    pid_t m_child = -1;
};

TEST_F(ServiceComProcessTest, RegistrationWritesTheClassKeysAndUnregistrationRemovesThem)
{
    const std::u16string clsid = u"CLSID\\" + plat::GuidToString(CLSID_KestrovaQXService);
    EXPECT_EQ(u"{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}", ReadString(clsid, u"AppID"));
    EXPECT_EQ(u"KestrovaQXService Class", ReadString(clsid, u""));
    EXPECT_EQ(u"KestrovaQX.KestrovaQXService.1", ReadString(clsid + u"\\ProgID", u""));
    EXPECT_NE(u"<none>", ReadString(clsid + u"\\LocalServer32", u""));
    EXPECT_EQ(u"KestrovaQX.KestrovaQXService.1", ReadString(u"KestrovaQX.KestrovaQXService\\CurVer", u""));
    EXPECT_EQ(plat::GuidToString(CLSID_KestrovaQXService), ReadString(u"KestrovaQX.KestrovaQXService.1\\CLSID", u""));
    EXPECT_FALSE(KeyExists(clsid + u"\\TypeLib"));

    EXPECT_EQ(0, m_module.Main(u"-UnregServer"));
    EXPECT_FALSE(KeyExists(clsid));
    EXPECT_FALSE(KeyExists(u"KestrovaQX.KestrovaQXService"));
    EXPECT_FALSE(KeyExists(u"KestrovaQX.KestrovaQXService.1"));
    EXPECT_TRUE(KeyExists(u"CLSID")); // never removed
}

TEST_F(ServiceComProcessTest, RunRecordsTheCallSecurityAndServesUntilItsStop)
{
    RunService();
    const plat::ComSecuritySettings security = plat::ComRecordedSecurity();
    EXPECT_TRUE(security.initialized);
    EXPECT_EQ(RPC_C_AUTHN_LEVEL_PKT, security.authnLevel);
    EXPECT_EQ(RPC_C_IMP_LEVEL_IMPERSONATE, security.impLevel);
    StopService();
    EXPECT_FALSE(plat::ComRecordedSecurity().initialized);
}

TEST_F(ServiceComProcessTest, ARefusedCallSecurityEndsTheRunBeforeAnythingStarts)
{
    plat::ComInjectSecurityFailure(E_ACCESSDENIED);
    m_module.Run();
    EXPECT_EQ(std::future_status::timeout, m_notices.started.get_future().wait_for(0s));
}

// The session's agent (as root, an administrator): every slot.
TEST_F(ServiceComProcessTest, TheSessionAgentReachesEverySlotAndAStopDisconnectsIt)
{
    RunService();
    StartChild("ServiceComChild.DISABLED_Agent", 0);
    m_sessions->PutProcess(m_child, 1, true);
    Go();
    ASSERT_EQ('d', ReadByte(m_pair[0])); // the calls are done; the pointers are held
    StopService();
    Go();
    EXPECT_EQ(0, ChildExit());
    const std::string account = plat::Utf16ToUtf8(AccountNameOfUid(0));
    EXPECT_EQ(m_backend->Take(),
              (std::vector<std::string>{"GetOverrideBrindle", "SetOverrideBrindle 1", "login root", "logout root",
                                        "complete 1", "display 1", "display 0", "display 4", "activity",
                                        "add object " + account, "remove",
                                        "exception 20 " + account + " script failed", "hold",
                                        "connect qx.example:4000", "resume", "level Kestrova=WARN", "sendlogs"}));
}

// Another process of a session whose agent is registered: none of the agent's calls.
TEST_F(ServiceComProcessTest, AnotherProcessOfTheAgentsSessionIsNotItsAgent)
{
    RunService();
    m_sessions->PutProcess(::getpid(), 1, true); // session 1's registered agent
    StartChild("ServiceComChild.DISABLED_NotTheAgent", 0);
    m_sessions->PutProcess(m_child, 1, false);
    Go();
    EXPECT_EQ(0, ChildExit());
    EXPECT_TRUE(m_backend->Take().empty());
}

// A user without a session (uid 65534): readers only.
TEST_F(ServiceComProcessTest, AUserWithoutASessionReadsButChangesNothing)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    RunService();
    StartChild("ServiceComChild.DISABLED_Nobody", 65534);
    Go();
    EXPECT_EQ(0, ChildExit());
    EXPECT_TRUE(m_backend->Take().empty());
}

// A user with a session (uid 65534 in session 2), not its agent.
TEST_F(ServiceComProcessTest, ASessionsUserNotifiesAndOptsOutButIsNoAgentNorAdministrator)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    RunService();
    StartChild("ServiceComChild.DISABLED_SessionUser", 65534);
    m_sessions->PutProcess(m_child, 2, false);
    Go();
    EXPECT_EQ(0, ChildExit());
    const std::string account = plat::Utf16ToUtf8(AccountNameOfUid(65534));
    // The login names its session's user, whatever name the process gave.
    EXPECT_EQ(m_backend->Take(), (std::vector<std::string>{"SetOverrideBrindle 1", "login nobody", "add object " + account}));
}

TEST_F(ServiceComProcessTest, RegistrationByAnotherUserIsRefusedAndWritesNothing)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(0, m_module.Main(u"-UnregServer"));
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, CServiceModule::kAppIdKey);
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, CServiceModule::kAppIdExeKey);
    EXPECT_EQ(0, plat::testing::RunAsUid(65534, "ServiceComChild.DISABLED_RegServer",
                                         std::string(kRoleVariable) + "=1"));
    EXPECT_FALSE(KeyExists(CServiceModule::kAppIdKey));
    EXPECT_FALSE(KeyExists(u"CLSID\\" + plat::GuidToString(CLSID_KestrovaQXService)));
    EXPECT_FALSE(KeyExists(u"KestrovaQX.KestrovaQXService"));
}

// ---------------------------------------------------------------------------
// The other process

class ChildLink {
public:
    ChildLink()
    {
        RegisterServiceInterfaces();
        RegisterStateChangeInterfaces();
        EXPECT_EQ('g', ReadByte(3));
    }
    void Done() { EXPECT_EQ(1, ::write(3, "d", 1)); }
    void AwaitGo() { EXPECT_EQ('g', ReadByte(3)); }
};

template <class I>
CComPtr<I> Activate(plat::remote::CRemotingRuntime& runtime)
{
    CComPtr<I> object;
    EXPECT_EQ(S_OK, runtime.CreateInstance(CLSID_KestrovaQXService, I::kIID, object.ReceiveVoid()));
    return object;
}

// An object the child hands to the service as its agent: no state-change query.
class CChildThing final : public CUnknownImpl<ISupportErrorInfo> {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }
};

// The child's state-change notifier.
class CChildQuery final : public CUnknownImpl<IStateChangeQuery> {
public:
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY, std::int32_t* answer) override
    {
        *answer = 0;
        return S_OK;
    }
};

TEST(ServiceComChild, DISABLED_Agent)
{
    if (!InChild()) GTEST_SKIP();
    ChildLink link;
    plat::remote::CRemotingRuntime runtime;
    auto status = Activate<IClientStatus>(runtime);
    ASSERT_TRUE(status);
    CComPtr<IVrexProperties> vrex;
    CComPtr<ISessionNotify> notify;
    CComPtr<IClientCommands> commands;
    CComPtr<IPSTDetectorCallback> pst;
    CComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, status->QueryInterface(IVrexProperties::kIID, vrex.ReceiveVoid()));
    ASSERT_EQ(S_OK, status->QueryInterface(ISessionNotify::kIID, notify.ReceiveVoid()));
    ASSERT_EQ(S_OK, status->QueryInterface(IClientCommands::kIID, commands.ReceiveVoid()));
    ASSERT_EQ(S_OK, status->QueryInterface(IPSTDetectorCallback::kIID, pst.ReceiveVoid()));
    ASSERT_EQ(S_OK, status->QueryInterface(ISupportErrorInfo::kIID, support.ReceiveVoid()));

    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IClientStatus::kIID));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IClientCommands::kIID));

    // IVrexProperties
    std::vector<std::uint8_t> blob;
    EXPECT_EQ(S_OK, vrex->GetProfile(&blob));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}), blob);
    std::int32_t value = -5;
    EXPECT_EQ(S_OK, vrex->IsProfileEnabled(&value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(S_OK, vrex->IsOverrideAllowed(&value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(S_OK, vrex->GetOverrideBrindle(&value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(E_POINTER, vrex->IsProfileEnabled(nullptr));
    EXPECT_EQ(S_OK, vrex->SetOverrideBrindle(7));

    // ISessionNotify
    EXPECT_EQ(S_OK, notify->OnUserLogin(u"alice", u"HOME"));
    EXPECT_EQ(S_OK, notify->OnUserLogout(u"alice", u"HOME"));
    EXPECT_EQ(S_OK, notify->OnSessionChange(9, u"alice", u"HOME"));
    auto thing = MakeComObject<CChildThing>();
    EXPECT_EQ(E_FAIL, notify->SetQXSession(thing.Get(), 1, static_cast<DWORD>(::getpid()), u"a", u"b"));
    EXPECT_EQ(E_ACCESSDENIED, notify->SetQXSession(thing.Get(), 1, static_cast<DWORD>(::getpid()) + 1, u"a", u"b"));
    EXPECT_EQ(E_ACCESSDENIED, notify->SetQXSession(thing.Get(), 2, static_cast<DWORD>(::getpid()), u"a", u"b"));
    EXPECT_EQ(S_OK, notify->OnStateChangeComplete(1));
    EXPECT_EQ(E_ACCESSDENIED, notify->OnStateChangeComplete(2)); // another session's
    EXPECT_EQ(E_NOTIMPL, notify->OnSaveDocumentsComplete(0));
    EXPECT_EQ(S_OK, notify->ReservedNotify());
    EXPECT_EQ(S_OK, notify->OnDisplayStateChange(2));
    EXPECT_EQ(S_OK, notify->OnDisplayStateChange(0));
    EXPECT_EQ(S_OK, notify->OnDisplayStateChange(-1));
    EXPECT_EQ(S_OK, notify->OnUserActivity());
    // Only an object that can be asked is kept; the others are refused, not swallowed.
    auto query = MakeComObject<CChildQuery>();
    EXPECT_EQ(E_POINTER, notify->AddStateChangeNotifier(nullptr));
    EXPECT_EQ(E_NOINTERFACE, notify->AddStateChangeNotifier(thing.Get()));
    EXPECT_EQ(S_OK, notify->AddStateChangeNotifier(query.Get()));
    EXPECT_EQ(S_OK, notify->RemoveStateChangeNotifier(query.Get()));
    EXPECT_EQ(S_OK, notify->SaveException(1, 20, u"mallory", u"script failed"));

    // IClientStatus
    ConnectionRecordBytes connection{};
    EXPECT_EQ(S_OK, status->GetConnectionInfo(&connection));
    const ConnectionValues c = ReadConnectionRecord(connection);
    EXPECT_EQ(1, c.connected);
    EXPECT_EQ(u"h", c.host);
    EXPECT_EQ(8080, c.port);
    PlatformDescriptionBytes description{};
    EXPECT_EQ(S_OK, status->GetClientInfo(&description));
    EXPECT_EQ('P', description[0]);
    EXPECT_EQ(0x7F, description[kPlatformDescriptionSize - 1]);
    EXPECT_EQ(E_POINTER, status->GetClientInfo(nullptr));
    ClientStatusBytes record{};
    record.fill(0x55);
    EXPECT_EQ(S_OK, status->GetClientStatus(&record));
    const ClientStatusValues s = ReadClientStatus(record);
    EXPECT_EQ(-1, s.profileId); // before any profile
    EXPECT_EQ(0, s.profileEnforced);
    ReservedBytes reserved;
    reserved.fill(0xAB);
    EXPECT_EQ(E_NOTIMPL, status->GetReserved(&reserved));
    EXPECT_EQ(ReservedBytes{}, reserved);
    EXPECT_EQ(E_NOTIMPL, status->GetReserved(nullptr));
    MonitorSettingsBytes monitor{};
    EXPECT_EQ(S_OK, status->GetMonitorSettings(&value, &monitor));
    EXPECT_EQ(1, value);
    EXPECT_EQ(7, monitor[0]);
    EXPECT_EQ(E_POINTER, status->GetMonitorSettings(&value, nullptr));
    TraceLogSettingsBytes trace{};
    EXPECT_EQ(S_OK, status->GetTraceLogSettings(&trace));
    EXPECT_EQ(9, trace[0]);
    std::int32_t id = 0, enabled = 0, error = 5;
    EXPECT_EQ(S_OK, status->GetAppProtInfo(&id, &enabled, &error));
    EXPECT_EQ(12, id);
    EXPECT_EQ(1, enabled);
    EXPECT_EQ(0, error);
    EXPECT_EQ(S_OK, status->IsWOLProxy(&value));
    EXPECT_EQ(0, value);
    std::int32_t v1 = 0, v2 = 0;
    BSTR folder;
    EXPECT_EQ(E_FAIL, status->GetSessionDocStatus(1, &v1, &v2, &folder));
    EXPECT_EQ(E_INVALIDARG, status->GetSessionDocStatus(77, &v1, &v2, &folder));

    // IPSTDetectorCallback
    EXPECT_EQ(S_OK, pst->Notify1(1));
    EXPECT_EQ(S_OK, pst->Notify2(2));
    EXPECT_EQ(S_OK, pst->Notify3(3));

    // IClientCommands
    EXPECT_EQ(S_OK, commands->HoldConnection());
    EXPECT_EQ(E_INVALIDARG, commands->ConnectToServer(u"qx.example", 0));
    EXPECT_EQ(E_INVALIDARG, commands->ConnectToServer(u"qx.example", 65536));
    EXPECT_EQ(E_INVALIDARG, commands->ConnectToServer(u"", 4000));
    EXPECT_EQ(E_INVALIDARG, commands->ConnectToServer(BSTR(), 4000));
    EXPECT_EQ(S_OK, commands->ConnectToServer(u"qx.example", 4000));
    EXPECT_EQ(S_OK, commands->ResumeAutoConnect());
    EXPECT_EQ(S_OK, commands->SetLoggerLevel(u"WARN", u"Kestrova"));
    BSTR level;
    EXPECT_EQ(S_OK, commands->GetLoggerLevel(u"Kestrova", &level));
    EXPECT_EQ(u"DEBUG", level.Str());
    EXPECT_EQ(E_INVALIDARG, commands->GetLoggerLevel(BSTR(), &level));
    EXPECT_EQ(E_INVALIDARG, commands->GetLoggerLevel(u"Kestrova", nullptr));
    EXPECT_EQ(S_OK, commands->SendLogsNow());

    // The service stops while this process holds its pointers.
    link.Done();
    link.AwaitGo();
    EXPECT_EQ(RPC_E_DISCONNECTED, vrex->IsProfileEnabled(&value));
    EXPECT_EQ(RPC_E_DISCONNECTED, status->IsWOLProxy(&value));
    EXPECT_EQ(RPC_E_DISCONNECTED, commands->HoldConnection());
}

// Everything but the readers is refused to a user without a session.
void ExpectRefusedChanges(IVrexProperties* vrex, ISessionNotify* notify, IClientCommands* commands, bool hasSession)
{
    auto thing = MakeComObject<CChildThing>();
    auto query = MakeComObject<CChildQuery>();
    const HRESULT sessionUser = hasSession ? S_OK : E_ACCESSDENIED;
    EXPECT_EQ(sessionUser, vrex->SetOverrideBrindle(1));
    EXPECT_EQ(sessionUser, notify->OnUserLogin(u"root", u"HOME"));
    EXPECT_EQ(sessionUser, notify->AddStateChangeNotifier(query.Get()));
    // Only a session's registered agent.
    EXPECT_EQ(E_ACCESSDENIED, notify->OnStateChangeComplete(2));
    EXPECT_EQ(E_ACCESSDENIED, notify->OnDisplayStateChange(2));
    EXPECT_EQ(E_ACCESSDENIED, notify->OnUserActivity());
    EXPECT_EQ(E_ACCESSDENIED, notify->SaveException(2, 20, u"bob", u"x"));
    // Only the agent itself, as its session's user.
    EXPECT_EQ(E_ACCESSDENIED, notify->SetQXSession(thing.Get(), 1, static_cast<DWORD>(::getpid()), u"a", u"b"));
    // Only an administrator.
    EXPECT_EQ(E_ACCESSDENIED, commands->HoldConnection());
    EXPECT_EQ(E_ACCESSDENIED, commands->ConnectToServer(u"evil.example", 4000));
    EXPECT_EQ(E_ACCESSDENIED, commands->ResumeAutoConnect());
    EXPECT_EQ(E_ACCESSDENIED, commands->SetLoggerLevel(u"TRACE", u"Kestrova"));
    BSTR level;
    EXPECT_EQ(E_ACCESSDENIED, commands->GetLoggerLevel(u"Kestrova", &level));
    EXPECT_EQ(E_ACCESSDENIED, commands->SendLogsNow());
}

void ExpectReadersAnswer(IVrexProperties* vrex, IClientStatus* status)
{
    std::int32_t value = 0;
    EXPECT_EQ(S_OK, vrex->IsProfileEnabled(&value));
    std::vector<std::uint8_t> blob;
    EXPECT_EQ(S_OK, vrex->GetProfile(&blob));
    ClientStatusBytes record{};
    EXPECT_EQ(S_OK, status->GetClientStatus(&record));
    EXPECT_EQ(S_OK, status->IsWOLProxy(&value));
}

TEST(ServiceComChild, DISABLED_Nobody)
{
    if (!InChild()) GTEST_SKIP();
    ChildLink link;
    plat::remote::CRemotingRuntime runtime;
    auto vrex = Activate<IVrexProperties>(runtime);
    ASSERT_TRUE(vrex);
    CComPtr<ISessionNotify> notify;
    CComPtr<IClientCommands> commands;
    CComPtr<IClientStatus> status;
    ASSERT_EQ(S_OK, vrex->QueryInterface(ISessionNotify::kIID, notify.ReceiveVoid()));
    ASSERT_EQ(S_OK, vrex->QueryInterface(IClientCommands::kIID, commands.ReceiveVoid()));
    ASSERT_EQ(S_OK, vrex->QueryInterface(IClientStatus::kIID, status.ReceiveVoid()));
    ExpectReadersAnswer(vrex.Get(), status.Get());
    ExpectRefusedChanges(vrex.Get(), notify.Get(), commands.Get(), false);
    std::int32_t v1 = 0, v2 = 0;
    BSTR folder;
    EXPECT_EQ(E_ACCESSDENIED, status->GetSessionDocStatus(1, &v1, &v2, &folder)); // root's session
    EXPECT_EQ(E_ACCESSDENIED, notify->OnUserLogout(u"bob", u"HOME"));
    EXPECT_EQ(E_ACCESSDENIED, notify->OnSessionChange(5, u"bob", u"HOME"));
    auto thing = MakeComObject<CChildThing>();
    EXPECT_EQ(E_ACCESSDENIED, notify->RemoveStateChangeNotifier(thing.Get()));
}

TEST(ServiceComChild, DISABLED_SessionUser)
{
    if (!InChild()) GTEST_SKIP();
    ChildLink link;
    plat::remote::CRemotingRuntime runtime;
    auto vrex = Activate<IVrexProperties>(runtime);
    ASSERT_TRUE(vrex);
    CComPtr<ISessionNotify> notify;
    CComPtr<IClientCommands> commands;
    CComPtr<IClientStatus> status;
    ASSERT_EQ(S_OK, vrex->QueryInterface(ISessionNotify::kIID, notify.ReceiveVoid()));
    ASSERT_EQ(S_OK, vrex->QueryInterface(IClientCommands::kIID, commands.ReceiveVoid()));
    ASSERT_EQ(S_OK, vrex->QueryInterface(IClientStatus::kIID, status.ReceiveVoid()));
    ExpectReadersAnswer(vrex.Get(), status.Get());
    ExpectRefusedChanges(vrex.Get(), notify.Get(), commands.Get(), true);
    std::int32_t v1 = 0, v2 = 0;
    BSTR folder;
    EXPECT_EQ(E_FAIL, status->GetSessionDocStatus(2, &v1, &v2, &folder)); // its own: allowed, not tracked yet
    EXPECT_EQ(E_ACCESSDENIED, status->GetSessionDocStatus(1, &v1, &v2, &folder));
}

TEST(ServiceComChild, DISABLED_NotTheAgent)
{
    if (!InChild()) GTEST_SKIP();
    ChildLink link;
    plat::remote::CRemotingRuntime runtime;
    auto notify = Activate<ISessionNotify>(runtime);
    ASSERT_TRUE(notify);
    EXPECT_EQ(E_ACCESSDENIED, notify->OnStateChangeComplete(1));
    EXPECT_EQ(E_ACCESSDENIED, notify->OnDisplayStateChange(2));
    EXPECT_EQ(E_ACCESSDENIED, notify->OnUserActivity());
    EXPECT_EQ(E_ACCESSDENIED, notify->SaveException(1, 20, u"root", u"x"));
}

TEST(ServiceComChild, DISABLED_RegServer)
{
    if (!InChild()) GTEST_SKIP();
    testsupport::StartedNotices notices;
    CServiceModule module(notices);
    module.SetClassObjects({ServiceClass(std::make_shared<FakeBackend>(), std::make_shared<NoSessionDirectory>())});
    EXPECT_EQ(E_ACCESSDENIED, module.Main(u"-RegServer"));
}

} // namespace
