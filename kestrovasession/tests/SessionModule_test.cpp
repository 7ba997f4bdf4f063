// The agent's module in process: registration with a fake service, the second
// agent, the quit switch and the class keys, the hidden window's procedure and
// the user-activity poller on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "kestrovasession/KestrovaQXSession.h"
#include "kestrovasession/KestrovaSessionModule.h"
#include "kestrovasession/SessionAgentState.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/com/RunningObjectTable.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/SessionFolder.h"
#include "platform/identity/Workstation.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/sync/ProcessShutdown.h"
#include "platform/sync/Sync.h"
#include "platform/window/SessionMessages.h"

using namespace plat::window;

namespace {

constexpr DWORD kSession = 5;

// The service's ISessionNotify: records every call in order.
class CFakeService final : public CUnknownImpl<ISessionNotify> {
public:
    struct Registration {
        CComPtr<IUnknown> agent;
        DWORD session = 0, pid = 0;
        std::u16string domain, user;
    };
    HRESULT OnUserLogin(const BSTR& user, const BSTR&) override { return Note(u"login " + user.Str()); }
    HRESULT OnUserLogout(const BSTR& user, const BSTR&) override { return Note(u"logout " + user.Str()); }
    HRESULT OnSessionChange(std::int32_t event, const BSTR&, const BSTR&) override
    {
        return Note(u"change " + plat::Utf8ToUtf16(std::to_string(event)));
    }
    HRESULT SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId, const BSTR& domain,
                         const BSTR& user) override
    {
        std::lock_guard lock(m_mutex);
        registrations.push_back({CComPtr<IUnknown>(agent), sessionId, processId, domain.Str(), user.Str()});
        calls.push_back(u"register");
        return S_OK;
    }
    HRESULT OnStateChangeComplete(DWORD) override { return S_OK; }
    HRESULT OnSaveDocumentsComplete(std::int32_t) override { return S_OK; }
    HRESULT ReservedNotify() override { return S_OK; }
    HRESULT OnDisplayStateChange(std::int32_t state) override
    {
        return Note(u"display " + plat::Utf8ToUtf16(std::to_string(state)));
    }
    HRESULT OnUserActivity() override
    {
        if (Note(u"activity") != S_OK) return activityResult;
        return activityResult;
    }
    HRESULT AddStateChangeNotifier(IUnknown* notifier) override
    {
        std::lock_guard lock(m_mutex);
        notifiers.push_back(CComPtr<IUnknown>(notifier));
        calls.push_back(u"notifier");
        return S_OK;
    }
    HRESULT RemoveStateChangeNotifier(IUnknown*) override { return S_OK; }
    HRESULT SaveException(DWORD, std::int32_t, const BSTR&, const BSTR&) override { return S_OK; }

    std::vector<std::u16string> Calls()
    {
        std::lock_guard lock(m_mutex);
        return calls;
    }
    std::vector<Registration> Registrations()
    {
        std::lock_guard lock(m_mutex);
        return registrations;
    }
    std::vector<CComPtr<IUnknown>> Notifiers()
    {
        std::lock_guard lock(m_mutex);
        return notifiers;
    }
    // What a closed connection does: every reference the service held goes.
    void Forget()
    {
        std::lock_guard lock(m_mutex);
        registrations.clear();
        notifiers.clear();
    }
    std::atomic<HRESULT> activityResult{S_OK};

private:
    HRESULT Note(std::u16string call)
    {
        std::lock_guard lock(m_mutex);
        calls.push_back(std::move(call));
        return S_OK;
    }
    std::mutex m_mutex;
    std::vector<std::u16string> calls;
    std::vector<Registration> registrations;
    std::vector<CComPtr<IUnknown>> notifiers;
};

class ModuleTest : public ::testing::Test {
protected:
    ModuleTest()
    {
        CSessionAgentState::Process().Reset();
        testhooks::ResetMessageQueue();
        // What an earlier test left posted (handles start afresh in each state root).
        MSG left;
        while (PeekMessageW(&left, 0, 0, 0, PM_REMOVE)) {
        }
        EXPECT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    }
    ~ModuleTest() override
    {
        CSessionAgentState::Process().Reset();
        testhooks::ResetMessageQueue();
    }

    // The service's answer to the next activations: S_OK with the fake, or a failure.
    CKestrovaSessionModule::Options Options()
    {
        CKestrovaSessionModule::Options o;
        o.clock = &clock;
        o.connectService = [this](ISessionNotify** notify) {
            std::lock_guard lock(m_mutex);
            ++activations;
            HRESULT hr = S_OK;
            if (!refusals.empty()) {
                hr = refusals.front();
                refusals.erase(refusals.begin());
            }
            if (FAILED(hr)) return hr;
            *notify = service.Get();
            service->AddRef();
            return S_OK;
        };
        o.initMonitors = [this](HWND window) {
            monitorsWindow = window;
            return S_OK;
        };
        o.termMonitors = [this] {
            callsAtUnload = service->Calls();
            return S_OK;
        };
        o.lastInput = [this](DWORD* tick) {
            *tick = lastInput.load();
            return true;
        };
        o.sessionOf = [](DWORD* session) {
            *session = kSession;
            return true;
        };
        return o;
    }
    void Refuse(std::vector<HRESULT> next)
    {
        std::lock_guard lock(m_mutex);
        refusals = std::move(next);
    }
    // The service's side of the session's event.
    plat::sync::HANDLE ServiceEvent()
    {
        if (!m_event)
            m_event.reset(plat::sync::CreateEvent(false, false,
                                                  u"Session\\5\\" + std::u16string(kSessionEventPrefix) + u"5"));
        return m_event.get();
    }
    std::u16string User()
    {
        plat::sec::WKSTA_USER_INFO_1 info;
        plat::sec::NetWkstaUserGetInfo(nullptr, 1, &info);
        return info.wkui1_username;
    }

    testsupport::ScopedStateRoot root;
    plat::ManualClock clock;
    CComPtr<CFakeService> service = MakeComObject<CFakeService>();
    std::atomic<DWORD> lastInput{0};
    HWND monitorsWindow = 0;
    std::vector<std::u16string> callsAtUnload;
    int activations = 0;

private:
    std::mutex m_mutex;
    std::vector<HRESULT> refusals;
    plat::sync::UniqueHandle m_event;
};

TEST_F(ModuleTest, RegistersAtStartAndAgainEachTimeTheServiceSetsTheEvent)
{
    // The service runs before the agent starts, so its event is there at the
    // agent's first look: each registration below is that of the start or of one
    // setting of the event, never of the event's appearance (which the agent
    // also takes as a request, see the late service's case below).
    ASSERT_TRUE(ServiceEvent());
    CKestrovaSessionModule module(Options());
    ASSERT_TRUE(module.Init());
    EXPECT_EQ(monitorsWindow, module.GetWindow());
    ASSERT_TRUE(module.AwaitRegistrations(1));
    auto first = service->Registrations();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].session, kSession);
    EXPECT_EQ(first[0].pid, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(first[0].user, User());
    EXPECT_EQ(first[0].domain, plat::sec::LocalDomainName());
    EXPECT_EQ(service->Calls(), (std::vector<std::u16string>{u"notifier", u"register"}));
    // The session object learnt the service and the user.
    EXPECT_EQ(CSessionAgentState::Process().GetNotify().Get(), service.Get());
    EXPECT_EQ(CSessionAgentState::Process().GetUserName(), User());
    // Among the last applications asked at shut-down; a longer shutdown time-out
    // once the service knows the agent.
    DWORD level = 0, flags = 1;
    ASSERT_TRUE(plat::GetProcessShutdownParameters(&level, &flags));
    EXPECT_EQ(level, kAgentShutdownLevel);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(module.Lifetime().Timeout(), kRegisteredShutdownTimeoutMs);
    // The session object is published in the process under its class.
    const DWORD firstCookie = module.ActiveObjectCookie();
    EXPECT_NE(firstCookie, 0u);
    CComPtr<IUnknown> active;
    ASSERT_EQ(plat::GetActiveObject(CLSID_KestrovaQXSession, nullptr, active.Receive()), S_OK);
    EXPECT_EQ(active.Get(), first[0].agent.Get());
    active.Reset();

    ASSERT_TRUE(plat::sync::SetEvent(ServiceEvent()));
    ASSERT_TRUE(module.AwaitRegistrations(2));
    ASSERT_TRUE(plat::sync::SetEvent(ServiceEvent()));
    ASSERT_TRUE(module.AwaitRegistrations(3));
    const auto all = service->Registrations();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[0].agent.Get(), all[1].agent.Get());
    EXPECT_NE(all[1].agent.Get(), all[2].agent.Get());
    const auto notifiers = service->Notifiers();
    ASSERT_EQ(notifiers.size(), 3u);
    EXPECT_EQ(notifiers[0].Get(), notifiers[1].Get());
    EXPECT_EQ(notifiers[1].Get(), notifiers[2].Get());
    EXPECT_EQ(module.GetQuery().Get(), notifiers[0].Get());
    // Only the newest object is published; the replaced ones' entries went.
    EXPECT_EQ(plat::RevokeActiveObject(firstCookie), E_INVALIDARG);
    ASSERT_EQ(plat::GetActiveObject(CLSID_KestrovaQXSession, nullptr, active.Receive()), S_OK);
    EXPECT_EQ(active.Get(), all[2].agent.Get());
    active.Reset();
    EXPECT_EQ(module.Unload(), S_OK);
    EXPECT_FALSE(module.GetSession());
    EXPECT_EQ(plat::GetActiveObject(CLSID_KestrovaQXSession, nullptr, active.Receive()), MK_E_UNAVAILABLE);
    EXPECT_EQ(module.ActiveObjectCookie(), 0u);
}

// The event does not exist yet: the agent waits on its folder for it. A service
// that makes it has started since; it may have set it before the agent held it
// (the signal then goes with the moment), so its making is taken as the request.
TEST_F(ModuleTest, AServiceThatStartsLateIsRegisteredWithWhenItMakesTheEvent)
{
    Refuse({HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)});
    CKestrovaSessionModule module(Options());
    ASSERT_TRUE(module.Init());
    ASSERT_TRUE(module.AwaitRegistrations(1));
    EXPECT_TRUE(service->Registrations().empty());
    EXPECT_EQ(module.Lifetime().Timeout(), plat::CServerLifetime::kDefaultTimeoutMs);
    EXPECT_EQ(module.ActiveObjectCookie(), 0u); // nothing published unregistered
    ASSERT_TRUE(ServiceEvent());
    ASSERT_TRUE(module.AwaitRegistrations(2));
    EXPECT_EQ(service->Registrations().size(), 1u);
    // From now on the agent holds the event: each signal is one more registration.
    ASSERT_TRUE(plat::sync::SetEvent(ServiceEvent()));
    ASSERT_TRUE(module.AwaitRegistrations(3));
    EXPECT_EQ(service->Registrations().size(), 2u);
}

TEST_F(ModuleTest, ALostConnectionReleasesTheServiceUntilItAsksAgain)
{
    testsupport::ScopedLogCapture log;
    CKestrovaSessionModule module(Options());
    ASSERT_TRUE(module.Init());
    ASSERT_TRUE(module.AwaitRegistrations(1));
    lastInput = 10;
    service->activityResult = RPC_E_DISCONNECTED;
    module.GetPoller()->Poll();
    EXPECT_FALSE(module.GetSessionNotify());
    EXPECT_FALSE(CSessionAgentState::Process().GetNotify());
    lastInput = 20;
    module.GetPoller()->Poll(); // nothing left to call
    module.NotifyDisplayPowerState(2);
    EXPECT_TRUE(log->Contains("Cannot notify KestrovaQX service of display message since there is no interface."));
    service->activityResult = S_OK;
    ASSERT_TRUE(plat::sync::SetEvent(ServiceEvent()));
    ASSERT_TRUE(module.AwaitRegistrations(2));
    EXPECT_EQ(module.GetSessionNotify().Get(), service.Get());
    std::size_t lost = 0;
    for (const auto& m : log->Messages()) lost += m.find("connection to KestrovaQX was lost") != std::string::npos;
    EXPECT_EQ(lost, 1u);
}

// The module's own lock and one per object: only when the agent has unloaded and
// the service's references went does the loop end, one shutdown time-out later.
TEST_F(ModuleTest, TheShutdownMonitorEndsTheLoopOnceNoObjectIsLeft)
{
    CKestrovaSessionModule module(Options());
    ASSERT_TRUE(module.Init());
    ASSERT_TRUE(module.AwaitRegistrations(1));
    ASSERT_TRUE(module.StartShutdownMonitor());
    // The module, its session object and its query object.
    EXPECT_EQ(module.Lifetime().LockCount(), 3);
    ASSERT_EQ(module.Unload(), S_OK);
    // The service still holds both objects.
    EXPECT_EQ(module.Lifetime().LockCount(), 2);
    const std::uint64_t waits = clock.WaitsStarted();
    service->Forget();
    EXPECT_EQ(module.Lifetime().LockCount(), 0);
    ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 1));
    clock.Advance(kRegisteredShutdownTimeoutMs * plat::kTicksPerMillisecond - 1);
    // Seen by the monitor, which waits on.
    const std::uint64_t checks = module.Lifetime().TimeoutChecks().Value();
    ASSERT_TRUE(module.Lifetime().TimeoutChecks().AwaitAtLeast(checks + 2, plat::testing::kHangGuard));
    EXPECT_FALSE(module.Lifetime().IdleActionRan());
    clock.Advance(1);
    ASSERT_TRUE(module.Lifetime().AwaitIdleAction(plat::testing::kHangGuard));
    EXPECT_EQ(module.MessageLoop(), 0); // WM_QUIT came
}

// The poller reads the desktop's own last-input tick, which `kplat window input`
// moves from its own process: each poll after new input reports it once.
TEST_F(ModuleTest, InputOnTheDesktopFromAnotherProcessIsReportedAtTheNextPoll)
{
    CKestrovaSessionModule::Options options = Options();
    options.lastInput = {}; // the desktop's GetLastInputInfo
    CKestrovaSessionModule module(std::move(options));
    ASSERT_TRUE(module.Init());
    ASSERT_TRUE(module.AwaitRegistrations(1));
    auto reports = [&] {
        const auto calls = service->Calls();
        return std::count(calls.begin(), calls.end(), std::u16string(u"activity"));
    };
    auto input = [&](const std::string& x) {
        const programtest::RunEnd end =
            programtest::Run({KPLAT_PATH, "window", "input", "move", x, "4"}, root.Join("kplat.out"));
        return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
    };
    module.GetPoller()->Poll(); // no input yet
    EXPECT_EQ(reports(), 0);
    ASSERT_TRUE(input("3")) << testsupport::ReadFileText(root.Join("kplat.out"));
    module.GetPoller()->Poll();
    EXPECT_EQ(reports(), 1);
    module.GetPoller()->Poll();
    EXPECT_EQ(reports(), 1);
    ASSERT_TRUE(input("5")) << testsupport::ReadFileText(root.Join("kplat.out"));
    module.GetPoller()->Poll();
    EXPECT_EQ(reports(), 2);
}

TEST_F(ModuleTest, AnEventOfAnotherOwnerThanTheMachinesIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's event";
    testsupport::ScopedLogCapture log;
    // The session's user (65534) owns the folder and plants the event first.
    ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession), ERROR_SUCCESS);
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, 65534), ERROR_SUCCESS);
    const std::string path = plat::StatePath(plat::sec::SessionFolderName(kSession)) + "/" +
                             plat::Utf16ToUtf8(std::u16string(kSessionEventPrefix)) + "5";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    CKestrovaSessionModule module(Options());
    ASSERT_TRUE(module.Init());
    ASSERT_TRUE(log->AwaitContains("Refused the session event"));
    EXPECT_TRUE(log->Contains("belongs to uid 65534"));
}

TEST_F(ModuleTest, ASecondAgentOfTheSessionLogsAndEnds)
{
    testsupport::ScopedLogCapture log;
    CKestrovaSessionModule first(Options());
    ASSERT_TRUE(first.Init());
    CKestrovaSessionModule second(Options());
    EXPECT_FALSE(second.Init());
    EXPECT_EQ(second.Run(), static_cast<int>(E_FAIL));
    EXPECT_TRUE(log->Contains(
        "An instance of KestrovaSession is already running in user session 5; this instance will close."));
    EXPECT_NE(first.GetWindow(), 0u);
}

TEST_F(ModuleTest, TheQuitSwitchEndsTheRunningAgentsLoopInAnySpelling)
{
    for (const char16_t* spelling : {u"-quit", u"/QUIT", u"-Quit"}) {
        CKestrovaSessionModule running(Options());
        ASSERT_TRUE(running.Init());
        CKestrovaSessionModule caller(Options());
        int exitCode = -1;
        EXPECT_FALSE(caller.ParseCommandLine({u"ignored", spelling}, &exitCode));
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(running.MessageLoop(), 0); // WM_QUIT came
    }
    // No agent running: nothing to post, still 0; no switch: run.
    CKestrovaSessionModule caller(Options());
    int exitCode = -1;
    EXPECT_FALSE(caller.ParseCommandLine({u"-quit"}, &exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(caller.ParseCommandLine({u"quit", u"-Embedding"}, &exitCode));
}

TEST_F(ModuleTest, RegServerWritesTheClassKeysAndUnregServerRemovesThem)
{
    CKestrovaSessionModule module(Options());
    int exitCode = -1;
    EXPECT_FALSE(module.ParseCommandLine({u"/RegServer"}, &exitCode));
    EXPECT_EQ(exitCode, 0);
    auto read = [](const std::u16string& key, const std::u16string& name) {
        plat::RegKey k;
        if (k.Open(HKEY_CLASSES_ROOT, key, KEY_READ) != ERROR_SUCCESS) return std::u16string(u"<none>");
        DWORD type = 0;
        std::vector<BYTE> bytes;
        if (plat::RegQueryValueBytes(k, name, &type, &bytes) != ERROR_SUCCESS) return std::u16string(u"<none>");
        std::u16string text;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            if (char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8))) text.push_back(c);
        return text;
    };
    const std::u16string clsid = u"CLSID\\{E2E7AC6D-D443-4EB6-912A-864D0B929E43}";
    EXPECT_EQ(read(clsid, u""), u"KestrovaQXSession Class");
    EXPECT_EQ(read(clsid, u"AppID"), u"{A6405C1F-3362-427B-9D0C-14A4E558CF03}");
    EXPECT_NE(read(clsid + u"\\LocalServer32", u""), u"<none>");
    EXPECT_EQ(read(u"KestrovaSession.StateChangeQuery\\CurVer", u""), u"KestrovaSession.StateChangeQuery.1");
    EXPECT_EQ(read(u"AppID\\KestrovaSession.EXE", u"AppID"), u"{A6405C1F-3362-427B-9D0C-14A4E558CF03}");
    EXPECT_EQ(read(u"AppID\\{A6405C1F-3362-427B-9D0C-14A4E558CF03}", u""), u"KestrovaSession");

    EXPECT_FALSE(module.ParseCommandLine({u"-unregserver"}, &exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(read(clsid, u""), u"<none>");
    EXPECT_EQ(read(u"KestrovaSession.KestrovaQXSession", u""), u"<none>");
    EXPECT_EQ(read(u"AppID\\KestrovaSession.EXE", u"AppID"), u"<none>");
}

// --- the hidden window's procedure -------------------------------------------

class WindowTest : public ModuleTest {
protected:
    void SetUp() override
    {
        module = std::make_unique<CKestrovaSessionModule>(Options());
        ASSERT_TRUE(module->Init());
        ASSERT_TRUE(module->AwaitRegistrations(1));
        window = module->GetWindow();
    }
    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam)
    {
        return module->WindowProcedure(window, message, wParam, lParam);
    }
    std::unique_ptr<CKestrovaSessionModule> module;
    HWND window = 0;
};

TEST_F(WindowTest, DisplayMessagesReachTheServiceAndQuerySuspendIsGranted)
{
    const UINT display = module->DisplayPowerMessage();
    ASSERT_NE(display, 0u);
    for (LPARAM state : {LPARAM(-1), LPARAM(1), LPARAM(2)}) EXPECT_EQ(Send(display, 0xF170, state), 0);
    const auto calls = service->Calls();
    EXPECT_EQ(std::vector<std::u16string>(calls.end() - 3, calls.end()),
              (std::vector<std::u16string>{u"display -1", u"display 1", u"display 2"}));
    EXPECT_EQ(Send(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0), 1);
    EXPECT_EQ(Send(WM_POWERBROADCAST, 7, 0), 0);
}

TEST_F(WindowTest, SessionChangesReachTheServiceAndSetTheActiveFlag)
{
    struct Row {
        WPARAM code;
        bool active;
    };
    const Row rows[] = {{7, false}, {8, true}, {2, false}, {1, true}, {4, false}, {3, true}, {6, false}, {5, true},
                        {9, true}};
    auto& active = CSessionAgentState::Process().sessionActive;
    for (const Row& row : rows) {
        const std::size_t before = service->Calls().size();
        EXPECT_EQ(Send(WM_WTSSESSION_CHANGE, row.code, 0), 0);
        EXPECT_EQ(active.load(), row.active) << row.code;
        const auto calls = service->Calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), u"change " + plat::Utf8ToUtf16(std::to_string(row.code)));
    }
    EXPECT_EQ(activations, 1 + 9); // one each: the registration and every change (the log-on waits in the queue)
}

TEST_F(WindowTest, TheLogOnIsSentOnceFromTheQueue)
{
    // WM_CREATE posted the log-on; the loop sends it, and Quit ends the loop.
    CComPtr<CKestrovaQXSession> session = MakeComObject<CKestrovaQXSession>();
    ASSERT_EQ(session->Quit(), S_OK);
    EXPECT_EQ(module->MessageLoop(), 0);
    const auto calls = service->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), u"login " + User()), 1);
}

TEST_F(WindowTest, LogOffIsSentBeforeTheAgentUnloads)
{
    EXPECT_EQ(Send(WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF)), 1);
    EXPECT_EQ(Send(WM_ENDSESSION, 1, static_cast<LPARAM>(ENDSESSION_LOGOFF)), 0);
    EXPECT_TRUE(module->IsUnloaded());
    ASSERT_FALSE(callsAtUnload.empty());
    EXPECT_EQ(callsAtUnload.back(), u"logout " + User());
    EXPECT_EQ(module->MessageLoop(), 0);
}

TEST_F(WindowTest, ARefusedLogOffIsSentAgainFromTheQueueAndEndsTheLoop)
{
    Refuse({RPC_E_CANTCALLOUT_ININPUTSYNCCALL});
    EXPECT_EQ(Send(WM_ENDSESSION, 1, static_cast<LPARAM>(ENDSESSION_LOGOFF)), 0);
    EXPECT_TRUE(module->IsUnloaded());
    auto logouts = [&] {
        const auto calls = service->Calls();
        return std::count(calls.begin(), calls.end(), u"logout " + User());
    };
    EXPECT_EQ(logouts(), 0);
    EXPECT_EQ(module->MessageLoop(), 0);
    EXPECT_EQ(logouts(), 1);
    // A session that does not end (wParam 0) sends nothing.
    const std::size_t before = service->Calls().size();
    Send(WM_ENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF));
    EXPECT_EQ(service->Calls().size(), before);
}

// --- the user-activity poller -----------------------------------------------

TEST(UserActivityPoller, ReportsChangedInputOncePerPollEvenAcrossTheTicksWrap)
{
    plat::ManualClock clock;
    DWORD tick = 0;
    bool readable = true;
    CMonitorUserActivityThread poller(clock, [&](DWORD* t) {
        *t = tick;
        return readable;
    });
    auto first = MakeComObject<CFakeService>();
    auto second = MakeComObject<CFakeService>();
    auto count = [](CFakeService& s) {
        const auto calls = s.Calls();
        return std::count(calls.begin(), calls.end(), std::u16string(u"activity"));
    };
    tick = 100;
    poller.Poll(); // input before any pointer: not reported later either
    poller.SetSessionNotify(first.Get());
    poller.Poll();
    EXPECT_EQ(count(*first), 0);
    tick = 200;
    poller.Poll();
    EXPECT_EQ(count(*first), 1);
    poller.Poll(); // no input since
    EXPECT_EQ(count(*first), 1);
    poller.SetSessionNotify(second.Get()); // a new registration replaces the pointer
    tick = 0xFFFFFFF0u;
    poller.Poll();
    tick = 5; // the tick wrapped
    poller.Poll();
    EXPECT_EQ(count(*first), 1);
    EXPECT_EQ(count(*second), 2);
    readable = false;
    tick = 6;
    poller.Poll();
    EXPECT_EQ(count(*second), 2);
}

TEST(UserActivityPoller, PollsEvery25SecondsOnTheClockAndStopsAtOnce)
{
    plat::ManualClock clock;
    std::atomic<DWORD> tick{1};
    CMonitorUserActivityThread poller(clock, [&](DWORD* t) {
        *t = tick.load();
        return true;
    });
    auto service = MakeComObject<CFakeService>();
    poller.SetSessionNotify(service.Get());
    poller.Start();
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));
    clock.AdvanceSeconds(24);
    EXPECT_EQ(poller.Polls(), 0u);
    clock.AdvanceSeconds(1);
    ASSERT_TRUE(clock.AwaitWaitsStarted(2));
    EXPECT_EQ(poller.Polls(), 1u);
    EXPECT_EQ(service->Calls(), (std::vector<std::u16string>{u"activity"}));
    poller.Stop(); // no clock movement needed
    EXPECT_EQ(poller.Polls(), 1u);
}

} // namespace
