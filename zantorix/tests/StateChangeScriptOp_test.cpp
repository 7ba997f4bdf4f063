#include "zantorix/StateChangeScriptOp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kestrovaqx/power/testsupport/StateChangeFakes.h"
#include "common/BackgroundThreadManager.h"
#include "common/CryptoHelper.h"
#include "common/PropertyService.h"
#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "orvandel/OrvandelModule.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"
#include "platform/identity/ProcessTable.h"
#include "zantorix/AsyncRunner.h"
#include "zantorix/DocumentScript.h"
#include "zantorix/DocumentStoreHistory.h"
#include "zantorix/DocumentStoreXMLReader.h"
#include "zantorix/RestoreDocumentScriptOp.h"
#include "zantorix/StateChangeScript.h"
#include "zantorix/ZantorixObjects.h"
#include "zantorix/tests/ScriptTestWorld.h"

namespace {

using namespace zantorix_test;

// The service's object over one change: its kind, and the vetoes it received
// (from the runner's thread).
class CFakeInstance final : public CFakeStateChangeInstanceBase {
public:
    explicit CFakeInstance(std::int32_t state) : m_state(state) {}
    HRESULT get_NewState(std::int32_t* state) override
    {
        *state = m_state;
        return S_OK;
    }
    HRESULT get_Timestamp(FILETIME* timestamp) override
    {
        *timestamp = plat::FileTimeFromUnixSeconds(1767225600);
        return S_OK;
    }
    HRESULT put_Vetoed(VARIANT_BOOL vetoed) override
    {
        std::lock_guard lock(m_mutex);
        m_vetoed = m_vetoed || vetoed != VARIANT_FALSE;
        return S_OK;
    }
    bool Vetoed() const
    {
        std::lock_guard lock(m_mutex);
        return m_vetoed;
    }

private:
    const std::int32_t m_state;
    mutable std::mutex m_mutex;
    bool m_vetoed = false;
};

// What the scripts noted through the session object, in order; a note "block"
// waits for the gate.
struct Notes {
    std::mutex mutex;
    std::vector<std::u16string> texts;
    std::promise<void> blocked;
    std::shared_future<void> gate;
};
Notes* g_notes = nullptr;

struct IFakeProcess : IOSProcess {
    static constexpr IID kIID = MakeGuid("7A4E2C91-5B3D-4E8F-A1C6-2D9B0F83E547");
    using Base = IOSProcess;
};
class CFakeProcess final : public plat::CDispatchImpl<IFakeProcess> {
public:
    explicit CFakeProcess(LONG pid)
        : CDispatchImpl({{u"Id", 1, DISPATCH_PROPERTYGET, 0, 0,
                          [this](plat::CDispArgs&) -> plat::DispResult { return VARIANT::FromI4(m_pid); }}}),
          m_pid(pid)
    {
    }

    HRESULT get_PID(ULONG*) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_FilePath(BSTR*) override { return E_NOTIMPL; }
    HRESULT DismissAllDialogs(const VARIANT&, const VARIANT&) override { return E_NOTIMPL; }
    HRESULT GetWindows(IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FindWindowsByAccName(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FindWindowsByAccRole(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FindWindowsByAccState(const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FindWindowsByAccValue(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FindWindowsByClass(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FindWindowsByText(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT Terminate() override { return E_NOTIMPL; }
    HRESULT get_Running(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_RunFromNetwork(VARIANT_BOOL*) override { return E_NOTIMPL; }

private:
    LONG m_pid;
};

class CFakeSession final : public plat::CDispatchImpl<ILogonSession> {
public:
    CFakeSession()
        : CDispatchImpl({{u"Note", 1, DISPATCH_METHOD, 1, 0, [](plat::CDispArgs& args) -> plat::DispResult {
                              VARIANT text;
                              if (const HRESULT hr = args.Get(0, VT_BSTR, text); FAILED(hr)) return hr;
                              if (text.BstrVal().View() == u"block") {
                                  g_notes->blocked.set_value();
                                  g_notes->gate.wait();
                              }
                              std::lock_guard lock(g_notes->mutex);
                              g_notes->texts.push_back(text.BstrVal().Str());
                              return S_OK;
                          }}})
    {
    }
    HRESULT FindProcessByPID(ULONG pid, IOSProcess** process) override
    {
        if (process == nullptr) return E_POINTER;
        CComPtr<IOSProcess> made(MakeComObject<CFakeProcess>(static_cast<LONG>(pid)).Get());
        *process = made.Detach();
        return S_OK;
    }
    HRESULT get_Missing(VARIANT*) override { return E_NOTIMPL; }
    HRESULT GetAllProcesses(IProcessCollection**) override { return E_NOTIMPL; }
    HRESULT FindProcessesByName(const BSTR&, const VARIANT&, IProcessCollection**) override { return E_NOTIMPL; }
    HRESULT FindProcessesByWindowTitle(const BSTR&, const VARIANT&, IProcessCollection**) override { return E_NOTIMPL; }
    HRESULT GetMouse(IMouse**) override { return E_NOTIMPL; }
    HRESULT GetKeyboard(IKeyboard**) override { return E_NOTIMPL; }
    HRESULT Sleep(ULONG) override { return E_NOTIMPL; }
    HRESULT CreateGUID(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_DesktopWindow(IOSWindow**) override { return E_NOTIMPL; }
};

// The running processes: id and executable name.
class CFakeEnumerator final : public IProtectedAppEnumerator {
public:
    explicit CFakeEnumerator(std::vector<std::pair<DWORD, std::u16string>> processes)
        : m_processes(std::move(processes))
    {
    }
    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                          std::map<DWORD, std::u16string>*) override
    {
        ++searches; // on the runner's thread, read after the run
        for (const auto& [pid, name] : m_processes) {
            CProcessInfo process(false, name, pid);
            if (matcher.IsMatchingProcess(process)) found.insert(pid);
        }
    }
    CProcessInfo GetProcessInfo(DWORD pid) const override
    {
        for (const auto& [id, name] : m_processes)
            if (id == pid) return CProcessInfo(false, name, pid);
        return CProcessInfo(false, u"", 0);
    }

    int searches = 0;

private:
    std::vector<std::pair<DWORD, std::u16string>> m_processes;
};

constexpr std::uint32_t kShutdown = 16;
constexpr std::uint32_t kStandby = 1;

class StateChangeScriptOpTest : public ::testing::Test {
protected:
    StateChangeScriptOpTest() : m_world(World()) {}
    void SetUp() override
    {
        {
            std::lock_guard lock(Behaviour().mutex);
            Behaviour().failAt = EngineStep::None;
        }
        m_notes.gate = m_gate.get_future().share();
        g_notes = &m_notes;
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(RegisterZantorixClasses(), S_OK);
        // The session here is this test's: the library's own classes (added by an
        // earlier run of the operation in this process) give way.
        RevokeOrvandelClasses();
        ASSERT_EQ(plat::CoRegisterClass(CLSID_LogonSession, u"", MakeComObject<plat::CClassFactory<CFakeSession>>().Get(),
                                        &m_sessionCookie),
                  S_OK);
        auto table = std::make_shared<plat::sec::FakeProcessTable>();
        for (const auto& [pid, name] : m_processes) {
            table->AddProcess(pid, name, plat::sec::TokenInfo{});
            table->SetImagePath(pid, u"/opt/apps/" + name);
        }
        plat::sec::SetProcessTable(table);
        m_manager.Start();
    }
    void TearDown() override
    {
        plat::CoRevokeClass(m_sessionCookie);
        // A run during the test added the library's classes around this test's
        // session: they go too, so the next test of the program gets them whole.
        RevokeOrvandelClasses();
        plat::sec::SetProcessTable(nullptr);
        plat::CoUninitialize();
        g_notes = nullptr;
    }

    std::shared_ptr<CDocumentScript> Script(std::u16string name, std::u16string_view body, std::u16string exe,
                                            std::uint32_t changes = kShutdown, bool sign = true)
    {
        auto script = std::make_shared<CDocumentScript>();
        script->SetScriptName(name);
        script->SetScriptLang(CScript::JScript);
        script->SetText(sign ? Signed(m_world.trusted, body) : std::u16string(body));
        script->SetStateChanges(changes);
        script->SetAppFriendlyName(u"The " + exe);
        script->AddExe(exe);
        CScript restore;
        restore.SetScriptName(name + u"-restore");
        script->SetRestoreScript(restore);
        script->SetRestoreScriptLang(CScript::VBScript);
        return script;
    }
    // One change through a runner, as the session agent runs it.
    HRESULT RunChange(CStateChangeScriptOp& op, IStateChangeInstance* instance, bool clearError = true)
    {
        if (clearError) op.ClearError();
        op.SetStateChangeInstance(instance);
        return zantorix_test::RunOnRunner(op, m_manager);
    }
    std::vector<std::u16string> NotesTaken()
    {
        std::lock_guard lock(m_notes.mutex);
        return m_notes.texts;
    }
    struct Error {
        std::u16string name, source, description;
        ULONG line = 0;
    };
    Error ErrorOf(const CStateChangeScriptOp& op)
    {
        BSTR name, source, description;
        ULONG line = 0;
        LONG character = 0;
        EXPECT_EQ(op.GetErrorInfo(&name, &source, &description, &line, &character), S_OK);
        return {name.Str(), source.Str(), description.Str(), line};
    }
    static bool HasError(const CStateChangeScriptOp& op)
    {
        VARIANT_BOOL flag = VARIANT_FALSE;
        EXPECT_EQ(op.HasError(&flag), S_OK);
        return flag == VARIANT_TRUE;
    }

    RunnerWorld& m_world;
    const std::vector<std::pair<DWORD, std::u16string>> m_processes = {
        {300, u"editor"}, {200, u"editor"}, {100, u"viewer"}};
    CFakeEnumerator m_enumerator{m_processes};
    Notes m_notes;
    std::promise<void> m_gate;
    DWORD m_sessionCookie = 0;
    CBackgroundThreadManagerImpl m_manager;
};

TEST_F(StateChangeScriptOpTest, EachScriptRunsForEachProcessInAscendingOrder)
{
    CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
    const CAsyncScriptOp::ScriptList scripts = {
        Script(u"A", u"Session.Note('A' + Process.Id);", u"editor"),
        Script(u"B", u"Session.Note('B' + Process.Id);", u"viewer"),
        Script(u"C", u"Session.Note('C' + Process.Id);", u"editor"),
        Script(u"D", u"Session.Note('D' + Process.Id);", u"editor", kStandby), // not for a shutdown
    };
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(kShutdown);
    EXPECT_EQ(RunChange(op, instance.Get()), S_OK);
    EXPECT_EQ(NotesTaken(), (std::vector<std::u16string>{u"A200", u"A300", u"B100", u"C200", u"C300"}));
    EXPECT_FALSE(instance->Vetoed());
    EXPECT_FALSE(HasError(op));
    // The standby script was not even looked for.
    EXPECT_EQ(m_enumerator.searches, 3);
}

TEST_F(StateChangeScriptOpTest, AFailingOrUnsignedScriptVetoesAndStopsTheRest)
{
    const struct {
        const char* what;
        std::u16string body;
        bool sign;
        std::vector<std::u16string> notes;
        std::u16string source;
        ULONG line;
    } cases[] = {
        {"run-time error", u"Session.Note('B' + Process.Id);\nnull.x();\n", true, {u"A200", u"A300", u"B200"},
         u"JScript runtime error", 2},
        {"unsigned", u"Session.Note('B' + Process.Id);\n", false, {u"A200", u"A300"}, u"Script Verification", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(m_notes.mutex);
            m_notes.texts.clear();
        }
        CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
        const CAsyncScriptOp::ScriptList scripts = {
            Script(u"A", u"Session.Note('A' + Process.Id);", u"editor"),
            Script(u"B", c.body, u"editor", kShutdown, c.sign),
            Script(u"C", u"Session.Note('C' + Process.Id);", u"editor"),
        };
        ASSERT_EQ(op.SetScripts(&scripts), S_OK);
        const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(kShutdown);
        EXPECT_EQ(RunChange(op, instance.Get()), S_OK);
        EXPECT_EQ(NotesTaken(), c.notes);
        EXPECT_TRUE(instance->Vetoed());
        EXPECT_TRUE(HasError(op));
        const Error error = ErrorOf(op);
        EXPECT_EQ(error.name, u"B");
        EXPECT_EQ(error.source, c.source);
        EXPECT_EQ(error.line, c.line);
        if (!c.sign) {
            EXPECT_EQ(error.description, u"Could not verify script");
        }

        // The owner did not clear the error: the next change stops after the first
        // script that reached a process, and the first change's error stays.
        const CComPtr<CFakeInstance> next = MakeComObject<CFakeInstance>(kShutdown);
        EXPECT_EQ(RunChange(op, next.Get(), false), S_OK);
        std::vector<std::u16string> expected = c.notes;
        expected.insert(expected.end(), {u"A200", u"A300"});
        EXPECT_EQ(NotesTaken(), expected);
        EXPECT_EQ(ErrorOf(op).name, u"B");
        EXPECT_FALSE(next->Vetoed());
    }
}

TEST_F(StateChangeScriptOpTest, ChangesOtherThanStandbyHibernateAndShutdownRunNothing)
{
    CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
    const CAsyncScriptOp::ScriptList scripts = {Script(u"A", u"Session.Note('A');", u"editor", 0xFFFFFFFFu)};
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    for (const std::int32_t state : {256, 2, 8, 32, 64, 128, -1}) {
        SCOPED_TRACE(state);
        const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(state);
        EXPECT_EQ(RunChange(op, instance.Get()), S_OK);
    }
    EXPECT_TRUE(NotesTaken().empty());
    // A hibernation does run it.
    const CComPtr<CFakeInstance> hibernate = MakeComObject<CFakeInstance>(4);
    EXPECT_EQ(RunChange(op, hibernate.Get()), S_OK);
    EXPECT_EQ(NotesTaken().size(), 2u);
}

TEST_F(StateChangeScriptOpTest, SavedRecordsCarryTheApplicationAndItsScripts)
{
    CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
    const CAsyncScriptOp::ScriptList scripts = {
        Script(u"save-viewer", u"Session.Note(KestrovaDocumentStore.GetNew('a.txt', '/home/u/a.txt'));", u"viewer")};
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(kShutdown);
    EXPECT_EQ(RunChange(op, instance.Get()), S_OK);
    const auto notes = NotesTaken();
    ASSERT_EQ(notes.size(), 1u);

    // The information file keeps what its format has room for (no friendly name).
    std::u16string folder = notes[0].substr(0, notes[0].rfind(u'/'));
    CDocumentStoreInfo info;
    CDocumentStoreXMLReader(folder + u"/info.xml").ReadDocumentStore(info);
    const auto& records = info.GetInternalDocumentStore()->GetSavedDocumentList();
    ASSERT_EQ(records.size(), 1u);
    std::u16string value;
    records[0]->GetAppExeImageName(value);
    EXPECT_EQ(value, u"viewer");
    records[0]->GetAppPath(value);
    EXPECT_EQ(value, u"/opt/apps/viewer");
    records[0]->GetSaveScriptName(value);
    EXPECT_EQ(value, u"save-viewer");
    records[0]->GetRestoreScriptName(value);
    EXPECT_EQ(value, u"save-viewer-restore");
    EXPECT_EQ(records[0]->GetScript().GetRestoreScriptLang(), CScript::VBScript);
}

TEST_F(StateChangeScriptOpTest, TheInstanceIsHandedOverOnceAndReleasedOnEveryPath)
{
    const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(kShutdown);
    {
        CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
        EXPECT_EQ(op.Run(), E_FAIL); // nothing handed over
        ASSERT_EQ(op.SetStateChangeInstance(instance.Get()), S_OK);
        EXPECT_THROW(op.SetStateChangeInstance(instance.Get()), CQuorlanException);
        // A start that failed gives it back.
        op.ReleaseStateChangeInstance();
        ASSERT_EQ(op.SetStateChangeInstance(instance.Get()), S_OK);
        EXPECT_EQ(op.Run(), S_OK);
        ASSERT_EQ(op.SetStateChangeInstance(instance.Get()), S_OK);
    }
    // Ours is the last reference: the operation let go of the pending one.
    EXPECT_EQ(instance->AddRef(), 2u);
    instance->Release();
}

TEST_F(StateChangeScriptOpTest, APlainStateChangeScriptRunsOnceWithoutAProcess)
{
    CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
    auto plain = std::make_shared<CStateChangeScript>();
    plain->SetScriptName(u"plain");
    plain->SetScriptLang(CScript::JScript);
    plain->SetText(Signed(m_world.trusted, u"Session.Note('plain ' + typeof Process);"));
    plain->SetStateChangeTypes(static_cast<_STATE_CHANGE_TYPE>(kShutdown));
    const CAsyncScriptOp::ScriptList scripts = {plain};
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(kShutdown);
    EXPECT_EQ(RunChange(op, instance.Get()), S_OK);
    EXPECT_EQ(NotesTaken(), (std::vector<std::u16string>{u"plain undefined"}));
}

TEST_F(StateChangeScriptOpTest, AConfigurationPushDuringARunTakesEffectAtTheNextRun)
{
    CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
    const CAsyncScriptOp::ScriptList first = {
        Script(u"A", u"Session.Note('block');", u"viewer"),
        Script(u"B", u"Session.Note('B');", u"viewer"),
    };
    const CAsyncScriptOp::ScriptList second = {Script(u"N", u"Session.Note('N');", u"viewer")};
    ASSERT_EQ(op.SetScripts(&first), S_OK);
    const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(kShutdown);
    op.SetStateChangeInstance(instance.Get());
    CAsyncRunner runner(false, &m_manager);
    runner.Start(&op);
    m_notes.blocked.get_future().wait();
    ASSERT_EQ(op.SetScripts(&second), S_OK);
    m_gate.set_value();
    runner.WaitForFinish();
    EXPECT_EQ(NotesTaken(), (std::vector<std::u16string>{u"block", u"B"}));

    EXPECT_EQ(RunChange(op, instance.Get()), S_OK);
    EXPECT_EQ(NotesTaken(), (std::vector<std::u16string>{u"block", u"B", u"N"}));
}

} // namespace

// What a user sees after a shutdown: a VBScript save script reserved two
// documents, the history lists them, and a JScript restore script (loaded from
// the scripts folder, its language from the information file) reopens one,
// which stays recovered on disk.
TEST_F(StateChangeScriptOpTest, SavedDocumentsAreListedRestoredAndStayRecovered)
{
    testsupport::ScopedStateRoot documents; // a documents folder of this test alone
    auto save = std::make_shared<CDocumentScript>();
    save->SetScriptName(u"save-viewer");
    save->SetScriptLang(CScript::VBScript);
    save->SetText(Signed(m_world.trusted,
                         u"Dim s\n"
                         u"Set s = KestrovaDocumentStore\n"
                         u"s.GetNew \"one.txt\", \"/home/u/one.txt\"\n"
                         u"s.GetNew \"two.txt\", \"/home/u/two.txt\"\n",
                         u".vbs"));
    save->SetStateChanges(kShutdown);
    save->AddExe(u"viewer");
    CScript restore;
    restore.SetScriptName(u"restore-viewer");
    restore.SetScriptLang(CScript::JScript);
    save->SetRestoreScript(restore);
    CStateChangeScriptOp op(plat::Clock(), &m_enumerator);
    const CAsyncScriptOp::ScriptList scripts = {save};
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    const CComPtr<CFakeInstance> instance = MakeComObject<CFakeInstance>(kShutdown);
    ASSERT_EQ(RunChange(op, instance.Get()), S_OK);
    ASSERT_FALSE(HasError(op)) << ToUtf8(ErrorOf(op).description);

    CDocumentStoreHistory& history = CDocumentStoreHistory::GetInstance();
    history.Refresh();
    EXPECT_TRUE(history.HasUnrecoveredDocuments());
    FILETIME last = 0;
    EXPECT_TRUE(history.GetLastDocumentSaveTime(last));
    EXPECT_EQ(last, plat::FileTimeFromUnixSeconds(1767225600)); // the change's own time
    CComPtr<ISavedDocumentCollection> saved;
    ASSERT_EQ(history.CreateSavedDocumentCollectionCOMObject(saved.Receive()), S_OK);
    ULONG count = 0;
    ASSERT_EQ(saved->Count(&count), S_OK);
    ASSERT_EQ(count, 2u);
    CComPtr<ISavedDocument> first;
    ASSERT_EQ(saved->Item(0, first.Receive()), S_OK);
    BSTR tempPath;
    ASSERT_EQ(first->get_TempPath(&tempPath), S_OK);
    EXPECT_TRUE(tempPath.Str().ends_with(u"/one.txt"));
    std::shared_ptr<const CDocumentStoreInfo> store;
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(first.Get(), &store), S_OK);

    const std::string scripts_dir = ToUtf8(CPropertyService::GetInstance().GetScriptsDir());
    std::filesystem::create_directories(scripts_dir);
    std::ofstream(scripts_dir + "/" + ToUtf8(CCryptoHelper().HashString(u"restore-viewer")), std::ios::binary)
        << ToUtf8(Signed(m_world.trusted,
                         u"var d = KestrovaRestoreScriptArgs.RestoreDocuments.Item(0);\n"
                         u"if (d.IsRecovered != 1 || d.TempPath != '" + tempPath.Str() + u"')\n"
                         u"  throw new Error('seen ' + d.IsRecovered + ' ' + d.TempPath);\n"));
    CRestoreDocumentScriptOp restoring;
    restoring.SetSavedDocument(first.Get());
    EXPECT_EQ(restoring.Run(), S_OK);
    std::u16string source, description;
    EXPECT_FALSE(restoring.GetErrorInfo(source, description)) << ToUtf8(description);

    history.Refresh();
    const auto infos = history.GetSavedDocumentInfos();
    ASSERT_EQ(infos.size(), 1u);
    const auto& records = infos[0]->GetInternalDocumentStore()->GetSavedDocumentList();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->GetStatus(), TEMP_DOCUMENT_RECOVERED);
    EXPECT_EQ(records[1]->GetStatus(), TEMP_DOCUMENT_NOT_RECOVERED);
    EXPECT_EQ(infos[0]->GetStateChangeInstance()->GetUTCTimestamp(), plat::FileTimeFromUnixSeconds(1767225600));
    EXPECT_TRUE(history.HasUnrecoveredDocuments());
}
