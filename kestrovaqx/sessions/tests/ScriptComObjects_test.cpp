// The objects that travel to the session agents: in process, and from a test
// agent in another process (posix_spawn) that holds them by reference.
#include "kestrovaqx/sessions/ScriptComObjects.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/Clock.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/com/Guid.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

std::unique_ptr<SAFEARRAY> Texts(std::initializer_list<std::u16string> texts)
{
    auto array = plat::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    LONG i = 0;
    for (const auto& t : texts) array->PutElement(i++, VARIANT::FromBstr(BSTR(t)));
    return array;
}

std::unique_ptr<SAFEARRAY> ManyTexts(std::size_t count, std::size_t units)
{
    auto array = plat::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count));
    for (std::size_t i = 0; i < count; ++i)
        array->PutElement(static_cast<LONG>(i), VARIANT::FromBstr(BSTR(std::u16string(units, u'a'))));
    return array;
}

TEST(StateChangeInstanceComObj, AFreshObjectMakesItsInstanceOnFirstUseAndThenRefusesAnother)
{
    plat::ManualClock clock;
    auto object = MakeComObject<CStateChangeInstanceComObj>(&clock);
    VARIANT_BOOL vetoed = VARIANT_TRUE;
    EXPECT_EQ(S_OK, object->get_Vetoed(&vetoed));
    EXPECT_EQ(VARIANT_FALSE, vetoed);
    GUID id{};
    EXPECT_EQ(S_OK, object->get_Id(&id));
    EXPECT_NE(GUID{}, id);
    EXPECT_EQ(E_FAIL, object->SetInstance(std::make_shared<CStateChangeInstance>(&clock)));
    EXPECT_EQ(E_POINTER, object->SetInstance(nullptr));
    FILETIME stamp = 1;
    EXPECT_EQ(S_OK, object->get_Timestamp(&stamp));
    EXPECT_EQ(clock.Now(), stamp);
    const FILETIME later = stamp + 10;
    EXPECT_EQ(S_OK, object->put_Timestamp(&later));
    EXPECT_EQ(E_POINTER, object->put_Timestamp(nullptr));
    EXPECT_EQ(S_OK, object->put_NewState(STATE_CHANGE_SHUTDOWN));
    std::int32_t state = 0;
    EXPECT_EQ(S_OK, object->get_NewState(&state));
    EXPECT_EQ(STATE_CHANGE_SHUTDOWN, state);
    EXPECT_EQ(S_OK, object->put_Vetoed(3));
    EXPECT_EQ(S_OK, object->get_Vetoed(&vetoed));
    EXPECT_EQ(VARIANT_TRUE, vetoed);
    EXPECT_EQ(E_POINTER, object->get_NewState(nullptr));
    EXPECT_EQ(E_POINTER, object->get_Vetoed(nullptr));
}

TEST(StateChangeInstanceComObj, AGivenInstanceIsSharedWithTheVetoPass)
{
    auto change = std::make_shared<CStateChangeInstance>();
    auto object = MakeComObject<CStateChangeInstanceComObj>();
    ASSERT_EQ(S_OK, object->SetInstance(change));
    GUID id{};
    EXPECT_EQ(S_OK, object->get_Id(&id));
    EXPECT_EQ(change->GetId(), id);
    object->put_Vetoed(VARIANT_TRUE);
    EXPECT_TRUE(change->GetVetoed());
}

TEST(ScriptCollections, ItemsByIndexInTheOrderOfAdd)
{
    auto collection = MakeComObject<CStateChangeScriptCollectionComObj>();
    auto first = MakeComObject<CStateChangeScriptComObj>();
    auto second = MakeComObject<CStateChangeScriptComObj>();
    EXPECT_EQ(S_OK, collection->Add(first.Get()));
    EXPECT_EQ(S_OK, collection->Add(second.Get()));
    EXPECT_EQ(E_POINTER, collection->Add(nullptr));
    std::int32_t count = 0;
    EXPECT_EQ(S_OK, collection->get_Count(&count));
    EXPECT_EQ(2, count);
    CComPtr<IStateChangeScript> item;
    EXPECT_EQ(E_INVALIDARG, collection->get_Item(count, item.Receive()));
    EXPECT_EQ(E_INVALIDARG, collection->get_Item(-1, item.Receive()));
    EXPECT_EQ(E_POINTER, collection->get_Item(0, nullptr));
    ASSERT_EQ(S_OK, collection->get_Item(1, item.Receive()));
    EXPECT_EQ(static_cast<IStateChangeScript*>(second.Get()), item.Get());
    CComPtr<IUnknown> other;
    EXPECT_EQ(E_NOINTERFACE, item->QueryInterface(IScript::kIID, other.ReceiveVoid()));
    EXPECT_EQ(S_OK, item->QueryInterface(IStateChangeScript::kIID, other.ReceiveVoid()));
}

TEST(DocumentScriptComObj, PatternSettersAddAndKeepTheirLimits)
{
    auto script = MakeComObject<CDocumentScriptComObj>();
    EXPECT_EQ(S_OK, script->put_ExeImagePatterns(Texts({u"word.exe"}).get()));
    EXPECT_EQ(S_OK, script->put_ExeImagePatterns(Texts({u"excel.exe"}).get()));
    std::unique_ptr<SAFEARRAY> got;
    ASSERT_EQ(S_OK, script->get_ExeImagePatterns(&got));
    EXPECT_EQ(2u, got->Count());
    EXPECT_EQ(E_POINTER, script->put_WindowTitlePatterns(nullptr));

    // A pattern of 511 units and an array of 1024 pass; one more of either fails and adds nothing.
    EXPECT_EQ(S_OK, script->put_WindowClassPatterns(ManyTexts(1, kMaxPatternUnits).get()));
    EXPECT_EQ(E_INVALIDARG, script->put_WindowClassPatterns(ManyTexts(1, kMaxPatternUnits + 1).get()));
    EXPECT_EQ(S_OK, script->put_WindowTitlePatterns(ManyTexts(kMaxPatternsPerArray, 1).get()));
    EXPECT_EQ(E_INVALIDARG, script->put_WindowTitlePatterns(ManyTexts(kMaxPatternsPerArray + 1, 2).get()));
    ASSERT_EQ(S_OK, script->get_WindowClassPatterns(&got));
    EXPECT_EQ(1u, got->Count());

    EXPECT_EQ(S_OK, script->put_RestoreScriptText(BSTR(std::u16string(kMaxScriptTextUnits, u'x'))));
    EXPECT_EQ(E_INVALIDARG, script->put_Text(BSTR(std::u16string(kMaxScriptTextUnits + 1, u'x'))));
    EXPECT_EQ(S_OK, script->put_StateChanges(STATE_CHANGE_SHUTDOWN | STATE_CHANGE_STANDBY));
    std::int32_t mask = 0;
    EXPECT_EQ(S_OK, script->get_StateChanges(&mask));
    EXPECT_EQ(STATE_CHANGE_SHUTDOWN | STATE_CHANGE_STANDBY, mask);
}

TEST(PowerSchemeEnum, IsEmptyInThisSystem)
{
    auto schemes = MakeComObject<CPowerSchemeEnum>();
    std::int32_t more = 1;
    EXPECT_EQ(S_OK, schemes->HasMore(&more));
    EXPECT_EQ(0, more);
    PowerSchemeRecord record{};
    EXPECT_EQ(S_FALSE, schemes->Next(&record));
    EXPECT_EQ(E_POINTER, schemes->Next(nullptr));
    EXPECT_EQ(S_OK, schemes->InterfaceSupportsErrorInfo(IPowerSchemeEnum::kIID));
    EXPECT_EQ(S_FALSE, schemes->InterfaceSupportsErrorInfo(IStateChangeInstance::kIID));
}

// ---------------------------------------------------------------------------
// A test agent in another process. The service's agent interface comes with the
// session agent; until then the test agent serves ISessionNotify, whose methods
// that take an object carry the references here: AddStateChangeNotifier an
// instance, SetQXSession a document-script collection.

constexpr CLSID CLSID_TestAgent = MakeGuid("2B4E6A11-8D3C-4F5E-9A70-1C2D3E4F5A6B");
constexpr GUID APPID_TestAgent = MakeGuid("2B4E6A12-8D3C-4F5E-9A70-1C2D3E4F5A6B");
constexpr const char* kChildSetting = "KQX_SESSIONS_CHILD=1";

char ReadByte(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

class CTestAgent final : public CUnknownImpl<ISessionNotify, IStateChangeQuery> {
public:
    // The countdown's answer: the delay the request offers, when it arrived whole.
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) override
    {
        const bool whole = query.Origin == OriginProfileTask && query.TargetState == 3 && query.Force == 1 &&
                           query.Reboot == 1 && query.GetMessage() == u"Bye" && query.CancelOnUserInput == 1 &&
                           query.CountdownMinutes == 7 && query.SkipAllowed == 1;
        *answer = whole ? query.MaxDelayHours : -1;
        return S_OK;
    }

    HRESULT AddStateChangeNotifier(IUnknown* object) override
    {
        CComPtr<IStateChangeInstance> instance;
        if (object == nullptr || FAILED(object->QueryInterface(IStateChangeInstance::kIID, instance.ReceiveVoid())))
            return E_NOINTERFACE;
        std::int32_t state = 0;
        EXPECT_EQ(S_OK, instance->get_NewState(&state));
        EXPECT_EQ(STATE_CHANGE_HIBERNATE, state);
        GUID id{};
        EXPECT_EQ(S_OK, instance->get_Id(&id));
        FILETIME stamp = 0;
        EXPECT_EQ(S_OK, instance->get_Timestamp(&stamp));
        EXPECT_NE(0u, stamp);
        VARIANT_BOOL vetoed = VARIANT_TRUE;
        EXPECT_EQ(S_OK, instance->get_Vetoed(&vetoed));
        EXPECT_EQ(VARIANT_FALSE, vetoed);
        // Read-only but for the veto.
        EXPECT_EQ(E_ACCESSDENIED, instance->put_NewState(STATE_CHANGE_SHUTDOWN));
        const FILETIME t = 5;
        EXPECT_EQ(E_ACCESSDENIED, instance->put_Timestamp(&t));
        EXPECT_EQ(S_OK, instance->put_Vetoed(VARIANT_TRUE));
        return ::testing::Test::HasFailure() ? E_FAIL : S_OK;
    }
    HRESULT SetQXSession(IUnknown* object, DWORD, DWORD, const BSTR&, const BSTR&) override
    {
        if (object == nullptr) return E_POINTER;
        CComPtr<IStateChangeScriptCollection> changeScripts;
        if (SUCCEEDED(object->QueryInterface(IStateChangeScriptCollection::kIID, changeScripts.ReceiveVoid())))
            return ReadStateChangeScripts(changeScripts.Get());
        CComPtr<IDocumentScriptCollection> scripts;
        if (FAILED(object->QueryInterface(IDocumentScriptCollection::kIID, scripts.ReceiveVoid()))) return E_NOINTERFACE;
        std::int32_t count = 0;
        EXPECT_EQ(S_OK, scripts->get_Count(&count));
        EXPECT_EQ(1, count);
        CComPtr<IDocumentScript> script;
        EXPECT_EQ(E_INVALIDARG, scripts->get_Item(count, script.Receive()));
        EXPECT_EQ(S_OK, scripts->get_Item(0, script.Receive()));
        if (!script) return E_FAIL;
        const std::pair<HRESULT (IDocumentScript::*)(BSTR*), const char16_t*> texts[] = {
            {&IDocumentScript::get_Text, u"SaveAll()"},
            {&IDocumentScript::get_Name, u"save.js"},
            {&IDocumentScript::get_AppFriendlyName, u"Writer"},
            {&IDocumentScript::get_RestoreScriptName, u"restore.js"},
            {&IDocumentScript::get_RestoreScriptText, u"OpenAll()"}};
        for (const auto& [get, expected] : texts) {
            BSTR text;
            EXPECT_EQ(S_OK, (script.Get()->*get)(&text));
            EXPECT_EQ(std::u16string(expected), text.Str());
        }
        const std::pair<HRESULT (IDocumentScript::*)(std::unique_ptr<SAFEARRAY>*), ULONG> arrays[] = {
            {&IDocumentScript::get_ExeImagePatterns, 2},
            {&IDocumentScript::get_WindowTitlePatterns, 1},
            {&IDocumentScript::get_WindowClassPatterns, 0}};
        for (const auto& [get, expected] : arrays) {
            std::unique_ptr<SAFEARRAY> patterns;
            EXPECT_EQ(S_OK, (script.Get()->*get)(&patterns));
            EXPECT_EQ(expected, patterns ? patterns->Count() : 99u);
        }
        const std::pair<HRESULT (IDocumentScript::*)(std::int32_t*), std::int32_t> values[] = {
            {&IDocumentScript::get_ScriptLang, 1},
            {&IDocumentScript::get_RestoreScriptLang, 0},
            {&IDocumentScript::get_StateChanges, STATE_CHANGE_SHUTDOWN}};
        for (const auto& [get, expected] : values) {
            std::int32_t value = -7;
            EXPECT_EQ(S_OK, (script.Get()->*get)(&value));
            EXPECT_EQ(expected, value);
        }
        // Nothing planted or changed from here.
        EXPECT_EQ(E_ACCESSDENIED, script->put_Text(u"EvilDeeds()"));
        EXPECT_EQ(E_ACCESSDENIED, script->put_Name(u"evil.js"));
        EXPECT_EQ(E_ACCESSDENIED, script->put_ScriptLang(0));
        EXPECT_EQ(E_ACCESSDENIED, script->put_AppFriendlyName(u"x"));
        EXPECT_EQ(E_ACCESSDENIED, script->put_RestoreScriptName(u"x"));
        EXPECT_EQ(E_ACCESSDENIED, script->put_RestoreScriptText(u"x"));
        EXPECT_EQ(E_ACCESSDENIED, script->put_ExeImagePatterns(Texts({u"*"}).get()));
        EXPECT_EQ(E_ACCESSDENIED, script->put_WindowTitlePatterns(Texts({u"*"}).get()));
        EXPECT_EQ(E_ACCESSDENIED, script->put_WindowClassPatterns(Texts({u"*"}).get()));
        EXPECT_EQ(E_ACCESSDENIED, script->put_RestoreScriptLang(1));
        EXPECT_EQ(E_ACCESSDENIED, script->put_StateChanges(-1));
        // Over the limit, refused before the object sees it.
        EXPECT_EQ(E_INVALIDARG, script->put_ExeImagePatterns(ManyTexts(kMaxPatternsPerArray + 1, 1).get()));
        auto mine = MakeComObject<CDocumentScriptComObj>();
        EXPECT_EQ(E_ACCESSDENIED, scripts->Add(mine.Get()));
        EXPECT_EQ(S_OK, scripts->get_Count(&count));
        EXPECT_EQ(1, count);
        return ::testing::Test::HasFailure() ? E_FAIL : S_OK;
    }

    HRESULT ReadStateChangeScripts(IStateChangeScriptCollection* scripts)
    {
        std::int32_t count = 0;
        EXPECT_EQ(S_OK, scripts->get_Count(&count));
        EXPECT_EQ(2, count);
        CComPtr<IStateChangeScript> script;
        EXPECT_EQ(E_INVALIDARG, scripts->get_Item(-1, script.Receive()));
        EXPECT_EQ(S_OK, scripts->get_Item(1, script.Receive()));
        if (!script) return E_FAIL;
        BSTR text;
        EXPECT_EQ(S_OK, script->get_Text(&text));
        EXPECT_EQ(u"Logoff()", text.Str());
        EXPECT_EQ(S_OK, script->get_Name(&text));
        EXPECT_EQ(u"logoff.vbs", text.Str());
        std::int32_t language = -1;
        EXPECT_EQ(S_OK, script->get_ScriptLang(&language));
        EXPECT_EQ(0, language);
        EXPECT_EQ(E_ACCESSDENIED, script->put_Text(u"x"));
        EXPECT_EQ(E_ACCESSDENIED, script->put_Name(u"x"));
        EXPECT_EQ(E_ACCESSDENIED, script->put_ScriptLang(1));
        auto mine = MakeComObject<CStateChangeScriptComObj>();
        EXPECT_EQ(E_ACCESSDENIED, scripts->Add(mine.Get()));
        return ::testing::Test::HasFailure() ? E_FAIL : S_OK;
    }

    HRESULT OnUserLogin(const BSTR&, const BSTR&) override { return E_NOTIMPL; }
    HRESULT OnUserLogout(const BSTR&, const BSTR&) override { return E_NOTIMPL; }
    HRESULT OnSessionChange(std::int32_t, const BSTR&, const BSTR&) override { return E_NOTIMPL; }
    HRESULT OnStateChangeComplete(DWORD) override { return E_NOTIMPL; }
    HRESULT OnSaveDocumentsComplete(std::int32_t) override { return E_NOTIMPL; }
    HRESULT ReservedNotify() override { return E_NOTIMPL; }
    HRESULT OnDisplayStateChange(std::int32_t) override { return E_NOTIMPL; }
    HRESULT OnUserActivity() override { return E_NOTIMPL; }
    HRESULT RemoveStateChangeNotifier(IUnknown*) override { return E_NOTIMPL; }
    HRESULT SaveException(DWORD, std::int32_t, const BSTR&, const BSTR&) override { return E_NOTIMPL; }
};

void RegisterInterfaces()
{
    RegisterServiceInterfaces();
    RegisterStateChangeInterfaces();
}

TEST(SessionsChild, DISABLED_ServeTheTestAgent)
{
    if (std::getenv("KQX_SESSIONS_CHILD") == nullptr) GTEST_SKIP();
    RegisterInterfaces();
    plat::remote::CRemotingRuntime runtime;
    auto factory = MakeComObject<plat::CClassFactory<CTestAgent>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, runtime.RegisterClassObject(CLSID_TestAgent, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    // The service's classes other than its own object are not activated from outside.
    CComPtr<IStateChangeInstance> instance;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, runtime.CreateInstance(CLSID_StateChangeInstance, IStateChangeInstance::kIID,
                                                          instance.ReceiveVoid()));
    ASSERT_EQ(1, ::write(3, "r", 1));
    while (ReadByte(3) != 0) {
    } // until the test closes its end
    runtime.RevokeClassObject(cookie);
}

// The veto pass's agent over the test agent's reference.
class CRemoteAgent final : public ISessionStateChangeAgent {
public:
    CRemoteAgent(CSessionProxy& proxy, CComPtr<ISessionNotify> agent) : m_proxy(proxy), m_agent(std::move(agent)) {}
    std::uint32_t SessionId() const override { return 4; }
    HRESULT OnStateChange(IStateChangeInstance* instance) override
    {
        result = m_agent->AddStateChangeNotifier(instance);
        m_proxy.OnStateChangeComplete(4);
        return S_OK;
    }
    HRESULT result = E_UNEXPECTED;

private:
    CSessionProxy& m_proxy;
    CComPtr<ISessionNotify> m_agent;
};

class ScriptObjectsAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterInterfaces();
        for (const CLSID& clsid : {CLSID_TestAgent, CLSID_StateChangeInstance}) {
            HKEY key = nullptr;
            plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\" + plat::GuidToString(clsid), 0, KEY_ALL_ACCESS, &key, nullptr);
            const std::u16string appId = plat::GuidToString(APPID_TestAgent);
            plat::RegSetValueEx(key, u"AppID", REG_SZ, reinterpret_cast<const BYTE*>(appId.c_str()),
                                static_cast<DWORD>((appId.size() + 1) * 2));
            plat::RegCloseKey(key);
        }
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair));
        m_child = plat::testing::StartTestInOtherProcess("SessionsChild.DISABLED_ServeTheTestAgent", kChildSetting, m_pair[1]);
        ::close(m_pair[1]);
        ASSERT_GT(m_child, 0);
        ASSERT_EQ('r', ReadByte(m_pair[0]));
        ASSERT_EQ(S_OK, m_runtime.CreateInstance(CLSID_TestAgent, ISessionNotify::kIID, m_agent.ReceiveVoid()));
    }
    void TearDown() override
    {
        m_agent.Reset();
        ::close(m_pair[0]);
        EXPECT_EQ(0, plat::testing::WaitForTestProcess(m_child));
    }

    plat::testing::TempStateRoot m_root;
    int m_pair[2] = {-1, -1};
    pid_t m_child = -1;
    plat::remote::CRemotingRuntime m_runtime;
    CComPtr<ISessionNotify> m_agent;
};

TEST_F(ScriptObjectsAcrossProcesses, AnAgentVetoesThroughItsReferenceAndChangesNothingElse)
{
    CSessionProxy proxy;
    auto agent = std::make_shared<CRemoteAgent>(proxy, m_agent);
    proxy.AddSessionAgent(agent);
    EXPECT_TRUE(proxy.OnStateChanging(2)); // hibernate
    EXPECT_EQ(S_OK, agent->result);
}

TEST_F(ScriptObjectsAcrossProcesses, AnAgentReadsTheDocumentScriptsButCannotAddOrChangeOne)
{
    auto script = MakeComObject<CDocumentScriptComObj>();
    script->put_Text(u"SaveAll()");
    script->put_Name(u"save.js");
    script->put_ScriptLang(1);
    script->put_AppFriendlyName(u"Writer");
    script->put_RestoreScriptName(u"restore.js");
    script->put_RestoreScriptText(u"OpenAll()");
    script->put_ExeImagePatterns(Texts({u"writer.exe", u"swriter.exe"}).get());
    script->put_WindowTitlePatterns(Texts({u"* - Writer"}).get());
    script->put_StateChanges(STATE_CHANGE_SHUTDOWN);
    auto scripts = MakeComObject<CDocumentScriptCollectionComObj>();
    scripts->Add(script.Get());
    EXPECT_EQ(S_OK, m_agent->SetQXSession(scripts.Get(), 4, 1, u"", u""));
    BSTR text;
    EXPECT_EQ(S_OK, script->get_Text(&text));
    EXPECT_EQ(u"SaveAll()", text.Str());

    auto changeScripts = MakeComObject<CStateChangeScriptCollectionComObj>();
    for (const char16_t* name : {u"logon.vbs", u"logoff.vbs"}) {
        auto s = MakeComObject<CStateChangeScriptComObj>();
        s->put_Name(name);
        s->put_Text(std::u16string(name) == u"logoff.vbs" ? u"Logoff()" : u"Logon()");
        changeScripts->Add(s.Get());
    }
    EXPECT_EQ(S_OK, m_agent->SetQXSession(changeScripts.Get(), 4, 1, u"", u""));
}

TEST_F(ScriptObjectsAcrossProcesses, TheCountdownQueryCrossesWhole)
{
    CComPtr<IStateChangeQuery> query;
    ASSERT_EQ(S_OK, m_agent->QueryInterface(IStateChangeQuery::kIID, query.ReceiveVoid()));
    _STATE_CHANGE_QUERY request(OriginProfileTask);
    request.TargetState = 3;
    request.Force = 1;
    request.Reboot = 1;
    request.SetMessage(u"Bye");
    request.CancelOnUserInput = 1;
    request.CountdownMinutes = 7;
    request.SkipAllowed = 1;
    request.MaxDelayHours = 6;
    std::int32_t answer = 0;
    EXPECT_EQ(S_OK, query->QueryChangeState(request, &answer));
    EXPECT_EQ(6, answer);
}

} // namespace
