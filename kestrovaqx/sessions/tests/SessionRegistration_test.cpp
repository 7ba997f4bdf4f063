#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/CryptoHelper.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/sessions/ScriptComObjects.h"
#include "kestrovaqx/sessions/SessionEvent.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/sessions/testsupport/FakeSessionAgent.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/sync/Sync.h"

using namespace plat::wts;

namespace {

class RegistrationTest : public ::testing::Test {
protected:
    RegistrationTest()
    {
        SessionRecord alice;
        alice.sessionId = 5;
        alice.state = WTSActive;
        alice.userName = u"alice";
        alice.domain = u"HOST";
        alice.uid = ::getuid();
        m_source->Set({alice});
        SetSessionSource(m_source);
        std::filesystem::create_directories(m_scripts);
    }
    ~RegistrationTest() override { SetSessionSource(nullptr); }

    CSessionProxy::Options Options()
    {
        CSessionProxy::Options o;
        o.clock = &clock;
        o.appProtSettings = [this] { return settings; };
        o.scriptsDir = [this] { return plat::Utf8ToUtf16(m_scripts); };
        o.serviceUid = ::getuid();
        return o;
    }
    void WriteScript(const std::u16string& name, const std::string& text)
    {
        CCryptoHelper crypto;
        std::ofstream(m_scripts + "/" + plat::Utf16ToUtf8(crypto.HashString(name))) << text;
    }

    testsupport::ScopedStateRoot root;
    std::shared_ptr<FakeSessionSource> m_source = std::make_shared<FakeSessionSource>();
    plat::ManualClock clock;
    CAppProtSettings settings;
    std::string m_scripts = root.Join("scripts");
};

TEST_F(RegistrationTest, AnAgentRegistersAndReceivesTheConfigurationAndTheStoredIconFlag)
{
    CSessionProxy proxy(Options());
    proxy.Load();
    proxy.SetShowTBNI(true); // before any agent: kept for the late registrant
    auto agent = MakeComObject<CFakeSessionAgent>();
    EXPECT_EQ(proxy.SetQXSession(nullptr, 5, 10, u"", u""), E_INVALIDARG);
    EXPECT_EQ(proxy.SetQXSession(agent.Get(), 5, 0, u"", u""), E_INVALIDARG);
    auto notAnAgent = MakeComObject<CDocumentScriptCollectionComObj>();
    EXPECT_EQ(proxy.SetQXSession(notAnAgent.Get(), 5, 10, u"", u""), E_INVALIDARG);
    EXPECT_EQ(proxy.SetQXSession(agent.Get(), 0, 10, u"", u""), E_FAIL); // the map has no session 0
    EXPECT_TRUE(agent->configurations.empty());

    ASSERT_EQ(proxy.SetQXSession(agent.Get(), 5, 10, u"", u""), S_OK);
    EXPECT_EQ(agent->configurations.size(), 1u);
    EXPECT_EQ(agent->Shows(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(proxy.GetMap().GetSession(5).GetAgentProcessId(), 10);

    proxy.SetShowTBNI(false);
    EXPECT_EQ(agent->Shows(), (std::vector<std::int32_t>{1, 0}));
    proxy.OnConfigurationChanged(settings);
    EXPECT_EQ(agent->configurations.size(), 2u);

    std::int32_t found = 0;
    FILETIME time = 0;
    BSTR folder;
    agent->saveTime = 1234;
    EXPECT_EQ(proxy.GetSessionDocStatus(5, &found, &time, &folder), S_OK);
    EXPECT_EQ(time, 1234u);
    EXPECT_EQ(folder.Str(), u"/docs");
    EXPECT_THROW(proxy.GetSessionDocStatus(9, &found, &time, &folder), std::exception);
}

// An agent whose first icon call is held on its way (read by the service, not
// yet carried out), until the test lets it go; the calls after it go through.
class CHeldIconAgent final : public CUnknownImpl<IKestrovaQXSession> {
public:
    HRESULT NoOpA() override { return S_OK; }
    HRESULT NoOpB() override { return S_OK; }
    HRESULT FreeBuffer(void*) override { return E_INVALIDARG; }
    HRESULT NotImplementedA() override { return E_NOTIMPL; }
    HRESULT Ping() override { return S_OK; }
    HRESULT Quit() override { return S_OK; }
    HRESULT SetSessionNotify(IUnknown*) override { return S_OK; }
    HRESULT OnConfigurationChanged(IUnknown*) override { return S_OK; }
    HRESULT OnStateChange(IUnknown*) override { return S_OK; }
    HRESULT GetLastDocumentSaveTime(std::int32_t*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT GetSavedDocuments(IUnknown**) override { return E_NOTIMPL; }
    HRESULT NotImplementedB(IUnknown*, void**) override { return E_NOTIMPL; }
    HRESULT RestoreSavedDocument(IUnknown*) override { return E_NOTIMPL; }
    HRESULT NotImplementedC(void*) override { return E_NOTIMPL; }
    HRESULT SetShowTBNI(std::int32_t show) override
    {
        std::unique_lock lock(m_mutex);
        if (!m_heldOne) {
            m_heldOne = true;
            held.Increment();
            m_released.wait(lock, [this] { return m_release; });
        }
        m_shows.push_back(show);
        return S_OK;
    }
    HRESULT SetUsername(const BSTR&) override { return S_OK; }
    HRESULT RequestSessionWakeSetting(std::int16_t, std::int16_t, std::int16_t, std::int16_t, std::int16_t,
                                      std::unique_ptr<SAFEARRAY>*) override
    {
        return E_NOTIMPL;
    }
    HRESULT GetDocStorePath(BSTR*) override { return E_NOTIMPL; }

    void LetGo()
    {
        {
            std::lock_guard lock(m_mutex);
            m_release = true;
        }
        m_released.notify_all();
    }
    // The icon settings in the order the agent carried them out.
    std::vector<std::int32_t> Shows()
    {
        std::lock_guard lock(m_mutex);
        return m_shows;
    }
    plat::AwaitableCounter held;

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_heldOne = false;
    bool m_release = false;
    std::vector<std::int32_t> m_shows;
};

// The setting changes while a registration's icon call is on its way: the
// change reaches the new agent at once (it is in the map), before the older
// value the registration read. The agent ends with the last setting.
TEST_F(RegistrationTest, TheLastIconSettingWinsOverARegistrationsOlderOne)
{
    CSessionProxy proxy(Options());
    proxy.Load();
    proxy.SetShowTBNI(true);
    auto agent = MakeComObject<CHeldIconAgent>();
    HRESULT registered = E_UNEXPECTED;
    std::thread registering([&] { registered = proxy.SetQXSession(agent.Get(), 5, 10, u"", u""); });
    struct Releaser {
        CHeldIconAgent& agent;
        std::thread& thread;
        ~Releaser()
        {
            agent.LetGo();
            if (thread.joinable()) thread.join();
        }
    } releaser{*agent, registering};
    ASSERT_TRUE(agent->held.AwaitAtLeast(1, plat::testing::kHangGuard));
    proxy.SetShowTBNI(false);
    ASSERT_EQ(agent->Shows(), (std::vector<std::int32_t>{0})) << "the change did not reach the registered agent";
    agent->LetGo();
    registering.join();
    EXPECT_EQ(registered, S_OK);
    const std::vector<std::int32_t> shows = agent->Shows();
    ASSERT_FALSE(shows.empty());
    EXPECT_EQ(shows.back(), 0) << ::testing::PrintToString(shows);
}

TEST_F(RegistrationTest, GetSessionDocStatusWithoutAgentFails)
{
    CSessionProxy proxy(Options());
    proxy.Load();
    std::int32_t found = 0;
    FILETIME time = 0;
    BSTR folder;
    EXPECT_EQ(proxy.GetSessionDocStatus(5, &found, &time, &folder), E_FAIL);
}

struct AppCase {
    const char* name;
    bool enforce;
    const char16_t* action;
    std::int32_t transitions;
    const char16_t* language;
    std::int32_t count;     // items in the collection
    std::int32_t mask;      // of the first item
    std::int32_t scriptLang; // of the first item (the scripting library's)
};

// A case prints as its name, so that CTest's test names stay the same from build to build.
void PrintTo(const AppCase& c, std::ostream* os) { *os << c.name; }

class DocumentScripts : public RegistrationTest, public ::testing::WithParamInterface<AppCase> {};

TEST_P(DocumentScripts, AreTheRunScriptApplicationsOfEnforcedProtection)
{
    const AppCase& c = GetParam();
    WriteScript(u"save.js", "save();");
    WriteScript(u"restore.js", "restore();");
    settings.SetEnabled(c.enforce);
    CProtectedAppSettings app;
    app.SetName(u"Editor");
    app.SetProtectionAction(c.action);
    app.SetProtectedTransitions(c.transitions);
    app.SetSaveScript(u"save.js");
    app.SetSaveScriptLanguage(c.language);
    app.SetRestoreScript(u"restore.js");
    app.SetRestoreScriptLanguage(u"VisualBasic");
    app.AddExecutableImage(u"edit.exe");
    settings.AddApplication(app);
    CProtectedAppSettings other = app;
    other.SetName(u"Other");
    other.SetProtectionAction(u"StopTransition");
    settings.AddApplication(other);

    CSessionProxy proxy(Options());
    CComPtr<IDocumentScriptCollection> collection = proxy.CoCreateDocumentScriptCollection(settings);
    ASSERT_TRUE(collection);
    std::int32_t count = -1;
    ASSERT_EQ(collection->get_Count(&count), S_OK);
    ASSERT_EQ(count, c.count);
    if (count == 0) return;
    CComPtr<IDocumentScript> item;
    ASSERT_EQ(collection->get_Item(0, item.Receive()), S_OK);
    std::int32_t mask = 0, lang = -1, restoreLang = -1;
    item->get_StateChanges(&mask);
    item->get_ScriptLang(&lang);
    item->get_RestoreScriptLang(&restoreLang);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(lang, c.scriptLang);
    EXPECT_EQ(restoreLang, CScript::VBScript);
    BSTR text, restore, friendly;
    item->get_Text(&text);
    item->get_RestoreScriptText(&restore);
    item->get_AppFriendlyName(&friendly);
    EXPECT_EQ(text.Str(), u"save();");
    EXPECT_EQ(restore.Str(), u"restore();");
    EXPECT_EQ(friendly.Str(), u"Editor");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DocumentScripts,
    ::testing::Values(
        AppCase{"NotEnforcedIsEmpty", false, u"RunScript", 1, u"JavaScript", 0, 0, 0},
        AppCase{"OnlyRunScriptAppears", true, u"TerminateApplication", 1, u"JavaScript", 0, 0, 0},
        AppCase{"ShutdownJavaScript", true, u"RunScript", 1, u"JavaScript", 1, STATE_CHANGE_SHUTDOWN, CScript::JScript},
        AppCase{"SleepIsStandbyAndHibernate", true, u"RunScript", 2, u"VisualBasic", 1,
                STATE_CHANGE_STANDBY | STATE_CHANGE_HIBERNATE, CScript::VBScript},
        AppCase{"HibernateAlone", true, u"RunScript", 4, u"Unknown", 1, STATE_CHANGE_HIBERNATE, CScript::NoLanguage}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(RegistrationTest, AMissingScriptFileStillAddsTheApplication)
{
    settings.SetEnabled(true);
    CProtectedAppSettings app;
    app.SetName(u"Editor");
    app.SetProtectionAction(u"RunScript");
    app.SetProtectedTransitions(1);
    app.SetSaveScript(u"absent.js");
    settings.AddApplication(app);
    CSessionProxy proxy(Options());
    auto collection = proxy.CoCreateDocumentScriptCollection(settings);
    std::int32_t count = 0;
    collection->get_Count(&count);
    EXPECT_EQ(count, 1);
}

// The machine's sessions, whose next listing can be held: it takes the list as
// it is, then waits until the test lets it go, so a session added meanwhile is
// not in what it returns.
class HoldingSessionSource final : public ISessionSource {
public:
    void Set(std::vector<SessionRecord> sessions)
    {
        std::lock_guard lock(m_mutex);
        m_sessions = std::move(sessions);
    }
    // `reached` (when given) is raised too once the listing is held.
    void HoldNext(plat::AwaitableCounter* reached = nullptr)
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
        m_reached = reached;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }
    DWORD Enumerate(std::vector<SessionRecord>* sessions) const override
    {
        std::unique_lock lock(m_mutex);
        *sessions = m_sessions;
        if (m_hold) {
            m_hold = false;
            held.Increment();
            if (m_reached != nullptr) m_reached->Increment();
            m_changed.wait(lock, [this] { return m_released; });
        }
        return ERROR_SUCCESS;
    }
    // Listings held so far.
    mutable plat::AwaitableCounter held;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<SessionRecord> m_sessions;
    mutable bool m_hold = false;
    plat::AwaitableCounter* m_reached = nullptr;
    bool m_released = false;
};

SessionRecord UserSession(DWORD id, const char16_t* user)
{
    SessionRecord r;
    r.sessionId = id;
    r.state = WTSActive;
    r.userName = user;
    r.domain = u"HOST";
    r.uid = ::getuid();
    return r;
}

// A registration refreshes the list before it looks its session up: one begun
// after the registration arrived, its own when none runs, else the next.
class RegistrationRefreshTest : public RegistrationTest {
protected:
    RegistrationRefreshTest()
    {
        m_sessions->Set({UserSession(5, u"alice")});
        SetSessionSource(m_sessions);
    }
    std::shared_ptr<HoldingSessionSource> m_sessions = std::make_shared<HoldingSessionSource>();
};

TEST_F(RegistrationRefreshTest, TheAgentOfASessionThatAppearedAfterTheLastRefreshIsRecorded)
{
    CSessionProxy proxy(Options());
    proxy.Load();
    m_sessions->Set({UserSession(5, u"alice"), UserSession(7, u"bob")});
    auto agent = MakeComObject<CFakeSessionAgent>();
    ASSERT_EQ(proxy.SetQXSession(agent.Get(), 7, 11, u"", u""), S_OK);
    pid_t pid = 0;
    ASSERT_TRUE(proxy.GetMap().AgentOfSession(7, &pid));
    EXPECT_EQ(pid, 11);
    EXPECT_EQ(agent->configurations.size(), 1u);
}

TEST_F(RegistrationRefreshTest, ARegistrationArrivingWhileARefreshRunsWaitsForANewOne)
{
    CSessionProxy proxy(Options());
    proxy.Load();
    // The first registration's refresh reads the list, then is held.
    plat::AwaitableCounter progress; // that, or the registration's end without a refresh
    m_sessions->HoldNext(&progress);
    auto first = MakeComObject<CFakeSessionAgent>();
    HRESULT firstResult = E_UNEXPECTED;
    std::thread registering([&] {
        firstResult = proxy.SetQXSession(first.Get(), 5, 10, u"", u"");
        progress.Increment();
    });
    struct Releaser {
        HoldingSessionSource& source;
        std::thread& thread;
        ~Releaser()
        {
            source.Release();
            if (thread.joinable()) thread.join();
        }
    } releaser{*m_sessions, registering};
    ASSERT_TRUE(progress.AwaitAtLeast(1, plat::testing::kHangGuard));
    ASSERT_EQ(m_sessions->held.Value(), 1u) << "the registration did not refresh the list";

    // Its session appeared after that refresh read the list.
    m_sessions->Set({UserSession(5, u"alice"), UserSession(7, u"bob")});
    auto second = MakeComObject<CFakeSessionAgent>();
    HRESULT secondResult = E_UNEXPECTED;
    std::thread late([&] { secondResult = proxy.SetQXSession(second.Get(), 7, 11, u"", u""); });
    const bool waited = proxy.RefreshWaits().AwaitAtLeast(1, plat::testing::kHangGuard);
    m_sessions->Release();
    late.join();
    registering.join();
    ASSERT_TRUE(waited);

    EXPECT_EQ(firstResult, S_OK);
    EXPECT_EQ(secondResult, S_OK);
    pid_t pid = 0;
    ASSERT_TRUE(proxy.GetMap().AgentOfSession(5, &pid));
    EXPECT_EQ(pid, 10);
    ASSERT_TRUE(proxy.GetMap().AgentOfSession(7, &pid));
    EXPECT_EQ(pid, 11);
}

// A status query refreshes the list as a registration does, and shares the
// refresh with those that arrive with it: a refresh pings every agent, so the
// notification-area programs of hundreds of sessions asking at their start
// would otherwise ping each agent once for each of them.
TEST_F(RegistrationRefreshTest, StatusQueriesArrivingTogetherShareOneRefresh)
{
    constexpr int kQueries = 20;
    CSessionProxy proxy(Options());
    proxy.Load();
    auto agent = MakeComObject<CFakeSessionAgent>();
    agent->saveTime = 1234;
    ASSERT_EQ(proxy.SetQXSession(agent.Get(), 5, 10, u"", u""), S_OK);
    const int pingsBefore = agent->pings;

    // The first query's refresh reads the list, then is held.
    plat::AwaitableCounter progress; // that, or the query's end without a refresh
    m_sessions->HoldNext(&progress);
    std::vector<HRESULT> results(kQueries + 1, E_UNEXPECTED);
    std::vector<FILETIME> times(kQueries + 1, 0);
    std::vector<std::thread> queries;
    auto query = [&](int i) {
        std::int32_t found = 0;
        BSTR folder;
        results[i] = proxy.GetSessionDocStatus(5, &found, &times[i], &folder);
        progress.Increment();
    };
    struct Joiner {
        HoldingSessionSource& source;
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            source.Release();
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{*m_sessions, queries};
    queries.emplace_back(query, 0);
    ASSERT_TRUE(progress.AwaitAtLeast(1, plat::testing::kHangGuard));
    ASSERT_EQ(m_sessions->held.Value(), 1u) << "the status query did not refresh the list";

    for (int i = 1; i <= kQueries; ++i) queries.emplace_back(query, i);
    const bool waited = proxy.RefreshWaits().AwaitAtLeast(kQueries, plat::testing::kHangGuard);
    m_sessions->Release();
    for (std::thread& t : queries) t.join();
    ASSERT_TRUE(waited) << "the queries did not wait for a shared refresh";

    for (int i = 0; i <= kQueries; ++i) {
        EXPECT_EQ(results[i], S_OK) << i;
        EXPECT_EQ(times[i], 1234u) << i;
    }
    // The held refresh and the one the others shared.
    EXPECT_EQ(agent->pings - pingsBefore, 2);
}

TEST_F(RegistrationTest, TheStartSetsEachSessionsEventWhichOutlivesTheService)
{
    ASSERT_EQ(plat::sec::EnsureSessionFolder(5, ::getuid()), ERROR_SUCCESS);
    const std::u16string name = u"Session\\5\\" + std::u16string(CSessionProxy::kSessionEventPrefix) + u"5";
    plat::sync::HANDLE waiting = plat::sync::CreateEvent(false, false, name);
    ASSERT_NE(waiting, nullptr) << plat::GetLastError();
    {
        CSessionProxy proxy(Options());
        proxy.Load();
        proxy.Load(); // once only
    }
    EXPECT_EQ(plat::sync::WaitForSingleObject(waiting, 0), plat::sync::WAIT_OBJECT_0);
    EXPECT_EQ(plat::sync::WaitForSingleObject(waiting, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    plat::sync::CloseHandle(waiting);
}

// A session nobody is logged on to has no folder until a log-on makes one, and
// so no agent to wake: the start passes it over without an error, as it does
// at each start before anyone logs on. A user's session whose event cannot be
// made is an error. Either way the next session is still asked.
TEST_F(RegistrationTest, TheStartPassesOverASessionWithoutUserOrFolderQuietly)
{
    const struct {
        const char* name;
        bool user;
        bool error;
    } cases[] = {
        {"nobody logged on", false, false},
        {"a user's", true, true},
    };
    ASSERT_EQ(plat::sec::EnsureSessionFolder(5, ::getuid()), ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRecord noFolder;
        noFolder.sessionId = 4; // listed before session 5
        noFolder.state = WTSConnected;
        if (c.user) noFolder = UserSession(4, u"bob");
        m_source->Set({noFolder, UserSession(5, u"alice")});
        ASSERT_EQ(plat::sec::RemoveSessionFolder(4), ERROR_SUCCESS);
        plat::sync::UniqueHandle next(plat::sync::CreateEvent(false, false, SessionEventName(5)));
        ASSERT_TRUE(next) << plat::GetLastError();
        testsupport::ScopedLogCapture log("KestrovaQX.SessionProxy");
        CSessionProxy proxy(Options());
        proxy.NotifyKestrovaSessions();
        EXPECT_EQ(log->Contains("Failed to create event"), c.error);
        EXPECT_EQ(plat::sync::WaitForSingleObject(next.get(), 0), plat::sync::WAIT_OBJECT_0);
    }
}

// The start asks every session's agent to register (its event set), whatever
// its first refresh's launch there did: an agent that waited for the service
// registers, and one the launch started or asked already registers once more,
// which costs a registration.
TEST_F(RegistrationTest, TheStartAsksEverySessionWhateverItsLaunchDid)
{
    class Launcher final : public ISessionAgentLauncher {
    public:
        explicit Launcher(DWORD result) : m_result(result) {}
        DWORD Launch(const SessionRecord&, uid_t, DWORD* pid) override
        {
            *pid = 4242;
            return m_result;
        }

    private:
        DWORD m_result;
    };
    const struct {
        const char* name;
        DWORD launch;
    } cases[] = {
        {"started", ERROR_SUCCESS},
        {"found running and asked", ERROR_ALREADY_EXISTS},
        {"not started", ERROR_ACCESS_DENIED},
    };
    SessionRecord logonScreen;
    logonScreen.sessionId = 6;
    logonScreen.state = WTSConnected;
    m_source->Set({UserSession(5, u"alice"), logonScreen});
    for (DWORD id : {5u, 6u}) ASSERT_EQ(plat::sec::EnsureSessionFolder(id, ::getuid()), ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::sync::UniqueHandle user(plat::sync::CreateEvent(false, false, SessionEventName(5)));
        plat::sync::UniqueHandle nobody(plat::sync::CreateEvent(false, false, SessionEventName(6)));
        ASSERT_TRUE(user && nobody) << plat::GetLastError();
        Launcher launcher(c.launch);
        CSessionProxy::Options options = Options();
        options.launcher = &launcher;
        CSessionProxy proxy(options);
        proxy.Load();
        EXPECT_EQ(plat::sync::WaitForSingleObject(user.get(), 0), plat::sync::WAIT_OBJECT_0);
        // A session at the logon screen has no agent to start: any there is asked.
        EXPECT_EQ(plat::sync::WaitForSingleObject(nobody.get(), 0), plat::sync::WAIT_OBJECT_0);
    }
}

} // namespace
