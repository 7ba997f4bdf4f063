// The session's state-change scripts: the service's script objects converted
// into the operation's list, a power change run on the runner's thread, and the
// report that goes back to the service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/sessions/ScriptComObjects.h"
#include "kestrovasession/COMObjectConverter.h"
#include "kestrovasession/KestrovaQXSession.h"
#include "kestrovasession/StateChangeScriptListener.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/ScriptSigner.h"
#include "platform/identity/Security.h"
#include "zantorix/StateChangeScriptOp.h"

namespace {

using namespace std::chrono_literals;

// The signer of this program, over a trusted-keys file that lives as long as
// the program: the scripting library registers its own only once per process,
// over the first state root it sees, and each test here has a root of its own.
struct SigningWorld {
    SigningWorld()
    {
        char folder[] = "/tmp/kqx-session-keys-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        trustFile = std::string(folder) + "/" + plat::crypto::kTrustFileName;
        std::ofstream(trustFile, std::ios::binary) << plat::crypto::TrustFileLine(key.Public()) << "\n";
        ::chmod(trustFile.c_str(), 0600);
        DWORD cookie = 0;
        registered = SUCCEEDED(plat::crypto::RegisterScriptSignerClass(trustFile, nullptr, &cookie));
        this->folder = folder;
    }
    ~SigningWorld()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    const plat::crypto::SigningKey key = plat::crypto::SigningKey::Generate();
    std::string folder;
    std::string trustFile;
    bool registered = false;
};
SigningWorld& Signing()
{
    static SigningWorld world;
    return world;
}

std::u16string SignedVbs(std::u16string_view text)
{
    return plat::Utf8ToUtf16(*plat::crypto::SignScriptText(Signing().key, u".vbs", text, nullptr));
}

// The service's end of the agent's reports, in the order they came.
class CFakeNotify final : public CUnknownImpl<ISessionNotify> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (refuse && iid == ISessionNotify::kIID) {
                if (object != nullptr) *object = nullptr;
                return RPC_E_DISCONNECTED_FOR_TEST;
            }
        }
        return CUnknownImpl<ISessionNotify>::QueryInterface(iid, object);
    }
    HRESULT OnUserLogin(const BSTR&, const BSTR&) override { return S_OK; }
    HRESULT OnUserLogout(const BSTR&, const BSTR&) override { return S_OK; }
    HRESULT OnSessionChange(std::int32_t, const BSTR&, const BSTR&) override { return S_OK; }
    HRESULT SetQXSession(IUnknown*, DWORD, DWORD, const BSTR&, const BSTR&) override { return S_OK; }
    HRESULT OnStateChangeComplete(DWORD sessionId) override
    {
        Record("complete " + std::to_string(sessionId));
        return completeResult;
    }
    HRESULT OnSaveDocumentsComplete(std::int32_t) override { return S_OK; }
    HRESULT ReservedNotify() override { return S_OK; }
    HRESULT OnDisplayStateChange(std::int32_t) override { return S_OK; }
    HRESULT OnUserActivity() override { return S_OK; }
    HRESULT AddStateChangeNotifier(IUnknown*) override { return S_OK; }
    HRESULT RemoveStateChangeNotifier(IUnknown*) override { return S_OK; }
    HRESULT SaveException(DWORD sessionId, std::int32_t code, const BSTR& user, const BSTR& description) override
    {
        Record("exception " + std::to_string(code) + " " + std::to_string(sessionId) + " " +
               plat::Utf16ToUtf8(user.Str()) + " " + plat::Utf16ToUtf8(description.Str()));
        return E_FAIL; // its result must not hold up the completion
    }

    // Until a completion came; the calls so far.
    std::vector<std::string> AwaitCompletion()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, plat::testing::kHangGuard, [&] { return m_completed; });
        return m_calls;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void Refuse()
    {
        std::lock_guard lock(m_mutex);
        refuse = true;
    }

    static constexpr HRESULT RPC_E_DISCONNECTED_FOR_TEST = static_cast<HRESULT>(0x80010108u);
    HRESULT completeResult = S_OK;

private:
    void Record(std::string call)
    {
        std::lock_guard lock(m_mutex);
        if (call.starts_with("complete")) m_completed = true;
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    bool m_completed = false;
    bool refuse = false;
};

// A document script object of the service's shape whose reads can be made to
// fail one by one, or to give no array, or an array of numbers.
class CFakeDocumentScript final : public CUnknownImpl<IDocumentScript> {
public:
    enum class Pattern { Texts, None, Numbers };
    std::string failing;                          // the getter that fails
    std::string patternGetter;                    // the pattern getter that gives `pattern`
    Pattern pattern = Pattern::Texts;
    static constexpr HRESULT kFailure = E_ACCESSDENIED;

    HRESULT get_Text(BSTR* v) override { return Give("get_Text", v, u"text"); }
    HRESULT put_Text(const BSTR&) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR* v) override { return Give("get_Name", v, u"save.vbs"); }
    HRESULT put_Name(const BSTR&) override { return E_NOTIMPL; }
    HRESULT get_ScriptLang(std::int32_t* v) override { return Give("get_ScriptLang", v, 0); }
    HRESULT put_ScriptLang(std::int32_t) override { return E_NOTIMPL; }
    HRESULT get_AppFriendlyName(BSTR* v) override { return Give("get_AppFriendlyName", v, u"Editor"); }
    HRESULT put_AppFriendlyName(const BSTR&) override { return E_NOTIMPL; }
    HRESULT get_RestoreScriptName(BSTR* v) override { return Give("get_RestoreScriptName", v, u"restore.vbs"); }
    HRESULT put_RestoreScriptName(const BSTR&) override { return E_NOTIMPL; }
    HRESULT get_RestoreScriptText(BSTR* v) override { return Give("get_RestoreScriptText", v, u"restore"); }
    HRESULT put_RestoreScriptText(const BSTR&) override { return E_NOTIMPL; }
    HRESULT get_ExeImagePatterns(std::unique_ptr<SAFEARRAY>* v) override { return Patterns("get_ExeImagePatterns", v); }
    HRESULT put_ExeImagePatterns(const SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT get_WindowTitlePatterns(std::unique_ptr<SAFEARRAY>* v) override
    {
        return Patterns("get_WindowTitlePatterns", v);
    }
    HRESULT put_WindowTitlePatterns(const SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT get_WindowClassPatterns(std::unique_ptr<SAFEARRAY>* v) override
    {
        return Patterns("get_WindowClassPatterns", v);
    }
    HRESULT put_WindowClassPatterns(const SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT get_RestoreScriptLang(std::int32_t* v) override { return Give("get_RestoreScriptLang", v, 1); }
    HRESULT put_RestoreScriptLang(std::int32_t) override { return E_NOTIMPL; }
    HRESULT get_StateChanges(std::int32_t* v) override { return Give("get_StateChanges", v, 1); }
    HRESULT put_StateChanges(std::int32_t) override { return E_NOTIMPL; }

private:
    template <class T, class V>
    HRESULT Give(const char* getter, T* out, V value)
    {
        if (failing == getter) return kFailure;
        *out = T(value);
        return S_OK;
    }
    HRESULT Patterns(const char* getter, std::unique_ptr<SAFEARRAY>* out)
    {
        if (failing == getter) return kFailure;
        const Pattern kind = patternGetter == getter ? pattern : Pattern::Texts;
        if (kind == Pattern::None) return S_OK;
        *out = plat::SafeArrayCreateVector(kind == Pattern::Texts ? VT_BSTR : VT_I4, 0, 1);
        return (*out)->PutElement(0, kind == Pattern::Texts ? VARIANT::FromBstr(BSTR(u"EDITOR*")) : VARIANT::FromI4(7));
    }
};

// Every running process is the protected application's: the script runs once,
// for this test program's own process.
class CThisProcessEnumerator final : public IProtectedAppEnumerator {
public:
    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher&, std::map<DWORD, std::u16string>*) override
    {
        found.insert(static_cast<DWORD>(::getpid()));
    }
    CProcessInfo GetProcessInfo(DWORD) const override { return CProcessInfo(false, u"", 0); }
};

CDocumentScript EditorScript(std::u16string name, std::u16string text)
{
    CDocumentScript script;
    script.SetScriptName(std::move(name));
    script.SetText(std::move(text));
    script.SetScriptLang(CScript::VBScript);
    script.SetAppFriendlyName(u"Editor");
    script.SetStateChanges(1 | 4 | 16);
    CScript restore;
    restore.SetScriptName(u"restore.vbs");
    restore.SetText(u"' reopen");
    restore.SetScriptLang(CScript::JScript);
    script.SetRestoreScript(restore);
    script.AddExe(u"editor*");
    script.AddWindowTitle(u"* - Editor");
    script.AddWindowClass(u"EditorFrame");
    return script;
}

CComPtr<IDocumentScript> ServiceScript(const CDocumentScript& script)
{
    auto object = MakeComObject<CDocumentScriptComObj>();
    object->SetDocumentScript(script);
    return CComPtr<IDocumentScript>(object.Get());
}

std::vector<std::u16string> NamesOf(const CStateChangeScriptOp& op)
{
    CAsyncScriptOp::ScriptList list;
    op.GetScripts(&list);
    std::vector<std::u16string> names;
    for (const auto& script : list) names.push_back(script->GetScriptName());
    return names;
}

class StateChangeScriptsTest : public ::testing::Test {
protected:
    StateChangeScriptsTest()
    {
        Signing();
        state.Reset();
        state.SetScriptOp(op);
    }
    ~StateChangeScriptsTest() override { state.Reset(); }

    // Pushes a document collection of the given scripts through the session object.
    HRESULT Push(const std::vector<CComPtr<IDocumentScript>>& items)
    {
        auto collection = MakeComObject<CDocumentScriptCollectionComObj>();
        for (const auto& item : items) EXPECT_EQ(collection->Add(item.Get()), S_OK);
        return session->OnConfigurationChanged(collection.Get());
    }

    testsupport::ScopedStateRoot root;
    CSessionAgentState& state = CSessionAgentState::Process();
    CThisProcessEnumerator enumerator;
    std::shared_ptr<CStateChangeScriptOp> op = std::make_shared<CStateChangeScriptOp>(plat::Clock(), &enumerator);
    CComPtr<CKestrovaQXSession> session = MakeComObject<CKestrovaQXSession>();
    CComPtr<CFakeNotify> notify = MakeComObject<CFakeNotify>();
};

TEST_F(StateChangeScriptsTest, TheServicesDocumentScriptArrivesWhole)
{
    const CDocumentScript original = EditorScript(u"save.vbs", u"' save the documents");
    CDocumentScript converted;
    CCOMObjectConverter converter;
    ASSERT_EQ(converter.InitFromIScript(ServiceScript(original).Get(), converted), S_OK);
    EXPECT_TRUE(converted == original);
    EXPECT_EQ(converted.GetScriptLang(), CScript::VBScript);
    EXPECT_EQ(converted.GetRestoreScriptLang(), CScript::JScript);
    EXPECT_EQ(converted.GetRestoreScript().GetText(), u"' reopen");
    EXPECT_EQ(converter.InitFromIScript(static_cast<IDocumentScript*>(nullptr), converted), E_POINTER);
    EXPECT_EQ(converter.InitFromIScript(static_cast<IScript*>(nullptr), converted), E_POINTER);
}

TEST_F(StateChangeScriptsTest, AConversionStopsAtTheFirstFailingReadAndNamesIt)
{
    struct Case {
        const char* failing;
        const char* patternGetter;
        CFakeDocumentScript::Pattern pattern;
        HRESULT result;
        const char* logged;
    };
    using P = CFakeDocumentScript::Pattern;
    const HRESULT f = CFakeDocumentScript::kFailure;
    const Case cases[] = {
        {"get_Text", "", P::Texts, f, "IScript::get_Text"},
        {"get_Name", "", P::Texts, f, "IScript::get_Name"},
        {"get_ScriptLang", "", P::Texts, f, "IScript::get_ScriptLang"},
        {"get_StateChanges", "", P::Texts, f, "IDocumentScript::get_StateChanges"},
        {"get_AppFriendlyName", "", P::Texts, f, "IDocumentScript::get_AppFriendlyName"},
        {"get_RestoreScriptName", "", P::Texts, f, "IDocumentScript::get_RestoreScriptName"},
        {"get_RestoreScriptText", "", P::Texts, f, "IDocumentScript::get_RestoreScriptText"},
        {"get_RestoreScriptLang", "", P::Texts, f, "IScript::get_RestoreScriptLang"},
        // A pattern getter that fails, or gives no array, is E_FAIL.
        {"get_ExeImagePatterns", "", P::Texts, E_FAIL, "IDocumentScript::get_ExeImagePatterns"},
        {"", "get_WindowTitlePatterns", P::None, E_FAIL, "IDocumentScript::get_WindowTitlePatterns"},
        {"", "get_WindowClassPatterns", P::Numbers, E_INVALIDARG, "IDocumentScript::get_WindowClassPatterns"},
        {"", "", P::Texts, S_OK, nullptr},
    };
    CCOMObjectConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + c.patternGetter);
        testsupport::ScopedLogCapture log;
        auto source = MakeComObject<CFakeDocumentScript>();
        source->failing = c.failing;
        source->patternGetter = c.patternGetter;
        source->pattern = c.pattern;
        CDocumentScript target;
        EXPECT_EQ(converter.InitFromIScript(static_cast<IDocumentScript*>(source.Get()), target), c.result);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log->Contains(c.logged));
        } else {
            EXPECT_EQ(target.GetAppFriendlyName(), u"Editor");
            ASSERT_TRUE(target.GetWindowClassPatterns());
            EXPECT_EQ(target.GetWindowClassPatterns()->count(u"EDITOR*"), 1u);
        }
    }
}

TEST_F(StateChangeScriptsTest, AFailedCollectionKeepsThePreviousScripts)
{
    ASSERT_EQ(Push({ServiceScript(EditorScript(u"kept.vbs", u"' kept"))}), S_OK);
    ASSERT_EQ(NamesOf(*op), std::vector<std::u16string>{u"kept.vbs"});

    // Three scripts, the second without a class array.
    auto second = MakeComObject<CFakeDocumentScript>();
    second->patternGetter = "get_WindowClassPatterns";
    second->pattern = CFakeDocumentScript::Pattern::None;
    auto collection = MakeComObject<CDocumentScriptCollectionComObj>();
    collection->Add(ServiceScript(EditorScript(u"first.vbs", u"' 1")).Get());
    collection->Add(second.Get());
    collection->Add(ServiceScript(EditorScript(u"third.vbs", u"' 3")).Get());

    testsupport::ScopedLogCapture log;
    EXPECT_EQ(session->OnConfigurationChanged(collection.Get()), E_FAIL);
    EXPECT_TRUE(log->Contains("Got new document script collection"));
    EXPECT_TRUE(log->Contains("IDocumentScript::get_WindowClassPatterns"));
    EXPECT_TRUE(log->Contains("Could not initialize the script collection."));
    EXPECT_EQ(NamesOf(*op), std::vector<std::u16string>{u"kept.vbs"});

    // What the converter made before the failure is gone, and so is what the
    // caller's vector held.
    std::vector<std::unique_ptr<CDocumentScript>> converted;
    converted.push_back(std::make_unique<CDocumentScript>());
    EXPECT_EQ(state.GetConverter().InitFromIScriptCollectionT(collection.Get(), converted), E_FAIL);
    EXPECT_TRUE(converted.empty());
    EXPECT_EQ(state.GetConverter().InitFromIScriptCollectionT(static_cast<IDocumentScriptCollection*>(nullptr),
                                                              converted),
              E_POINTER);
    EXPECT_TRUE(log->Contains("Null argument to InitFromIScriptCollection<>"));
}

TEST_F(StateChangeScriptsTest, EitherKindOfCollectionReplacesTheListAndOtherObjectsChangeNothing)
{
    ASSERT_EQ(Push({ServiceScript(EditorScript(u"a.vbs", u"' a")), ServiceScript(EditorScript(u"b.vbs", u"' b"))}),
              S_OK);
    EXPECT_EQ(NamesOf(*op), (std::vector<std::u16string>{u"a.vbs", u"b.vbs"}));

    // Neither kind of collection (a script, the session object itself): nothing changes.
    EXPECT_EQ(session->OnConfigurationChanged(ServiceScript(EditorScript(u"c.vbs", u"")).Get()), S_OK);
    EXPECT_EQ(session->OnConfigurationChanged(session.Get()), S_OK);
    EXPECT_EQ(NamesOf(*op), (std::vector<std::u16string>{u"a.vbs", u"b.vbs"}));
    EXPECT_EQ(session->OnConfigurationChanged(nullptr), E_INVALIDARG);

    // A state-change collection replaces the document scripts; an empty one empties the list.
    testsupport::ScopedLogCapture log;
    auto plain = MakeComObject<CStateChangeScriptComObj>();
    plain->put_Name(BSTR(u"plain.vbs"));
    auto stateChange = MakeComObject<CStateChangeScriptCollectionComObj>();
    stateChange->Add(plain.Get());
    EXPECT_EQ(session->OnConfigurationChanged(stateChange.Get()), S_OK);
    EXPECT_TRUE(log->Contains("Got new state change script collection"));
    EXPECT_EQ(NamesOf(*op), std::vector<std::u16string>{u"plain.vbs"});
    EXPECT_EQ(Push({}), S_OK);
    EXPECT_TRUE(NamesOf(*op).empty());
}

TEST_F(StateChangeScriptsTest, AScriptErrorIsReportedBeforeTheCompletionAndVetoesTheChange)
{
    ASSERT_TRUE(Signing().registered);
    // "Type mismatch" on line 12.
    std::u16string text;
    for (int line = 1; line <= 11; ++line) text += u"' line " + plat::Utf8ToUtf16(std::to_string(line)) + u"\n";
    text += u"x = \"abc\" * 2\n";
    ASSERT_EQ(Push({ServiceScript(EditorScript(u"save.vbs", SignedVbs(text)))}), S_OK);
    state.SetUserName(u"alice");
    state.SetNotify(notify.Get());

    auto instance = MakeComObject<CStateChangeInstanceComObj>();
    instance->put_NewState(1);
    testsupport::ScopedLogCapture log;
    ASSERT_EQ(session->OnStateChange(instance.Get()), S_OK);
    const std::string id = std::to_string(state.GetSessionId());
    EXPECT_EQ(notify->AwaitCompletion(),
              (std::vector<std::string>{"exception 20 " + id + " alice Scripting error: Script = save.vbs, "
                                                              "Description = Type mismatch, Line = 12",
                                        "complete " + id}));
    EXPECT_TRUE(log->Contains("Session received state change notification that state is changing to Standby"));
    // The veto reached the service's own object.
    VARIANT_BOOL vetoed = VARIANT_FALSE;
    EXPECT_EQ(instance->get_Vetoed(&vetoed), S_OK);
    EXPECT_EQ(vetoed, VARIANT_TRUE);
}

TEST_F(StateChangeScriptsTest, AChangeThatRunsNoScriptIsCompletedWithoutAnError)
{
    struct Case {
        std::int32_t type;
        const char* name;
    };
    const Case cases[] = {{256, "Shutdown (forced)"}, {2, "Resume from Standby"}, {128, "User Logged Off"},
                          {3, "unknown"}};
    // A script that would veto, were it run.
    ASSERT_EQ(Push({ServiceScript(EditorScript(u"save.vbs", SignedVbs(u"x = \"abc\" * 2\n")))}), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reports = MakeComObject<CFakeNotify>();
        state.SetNotify(reports.Get());
        testsupport::ScopedLogCapture log;
        auto instance = MakeComObject<CStateChangeInstanceComObj>();
        instance->put_NewState(c.type);
        ASSERT_EQ(session->OnStateChange(instance.Get()), S_OK);
        // Each change completes before the next starts, as the service has it.
        EXPECT_EQ(reports->AwaitCompletion(), std::vector<std::string>{"complete " + std::to_string(state.GetSessionId())});
        EXPECT_TRUE(log->Contains(std::string("Session received state change notification that state is changing to ") +
                                  c.name));
        VARIANT_BOOL vetoed = VARIANT_TRUE;
        instance->get_Vetoed(&vetoed);
        EXPECT_EQ(vetoed, VARIANT_FALSE);
    }
}

TEST_F(StateChangeScriptsTest, AChangeThatCannotStartLeavesTheOperationFree)
{
    EXPECT_EQ(session->OnStateChange(nullptr), E_INVALIDARG);
    EXPECT_EQ(session->OnStateChange(notify.Get()), E_NOINTERFACE);
    // No service pointer to report to: refused, and the instance is not kept.
    auto instance = MakeComObject<CStateChangeInstanceComObj>();
    instance->put_NewState(1);
    EXPECT_EQ(session->OnStateChange(instance.Get()), E_INVALIDARG);
    state.SetNotify(notify.Get());
    ASSERT_EQ(session->OnStateChange(instance.Get()), S_OK);
    EXPECT_EQ(notify->AwaitCompletion(), std::vector<std::string>{"complete " + std::to_string(state.GetSessionId())});
}

TEST_F(StateChangeScriptsTest, AListenerThatCannotTakeItsPointerBackReportsThroughTheCurrentOne)
{
    state.SetNotify(notify.Get());
    CStateChangeScriptListener listener(notify.Get(), op, state);
    // The service went and came back: the old pointer answers no more, a new one is held.
    notify->Refuse();
    auto current = MakeComObject<CFakeNotify>();
    state.SetNotify(current.Get());
    testsupport::ScopedLogCapture log;
    listener.OnAsyncRunnerComplete();
    EXPECT_TRUE(notify->Calls().empty());
    EXPECT_EQ(current->Calls(), std::vector<std::string>{"complete " + std::to_string(state.GetSessionId())});
    EXPECT_TRUE(log->Contains("CoGetInterfaceAndReleaseStream failed"));
    EXPECT_TRUE(log->Contains("through the service pointer the agent holds now"));

    // A failing completion is logged.
    current->completeResult = E_ACCESSDENIED;
    CStateChangeScriptListener second(current.Get(), op, state);
    second.OnAsyncRunnerComplete();
    EXPECT_TRUE(log->Contains("CKestrovaQXSession::OnStateChangeComplete failed with hr = 0x80070005"));

    EXPECT_THROW(CStateChangeScriptListener(nullptr, op, state), COSException);
}

} // namespace
