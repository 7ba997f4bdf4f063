// A save script as a user's session runs it before a shutdown, against an
// application of the simulated desktop: the real automation library, a signed
// VBScript, the document store of the change, and simapp started with posix_spawn;
// then the application's restore script with the document it saved.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/BackgroundThreadManager.h"
#include "common/CryptoHelper.h"
#include "common/PropertyService.h"
#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/power/testsupport/StateChangeFakes.h"
#include "orvandel/OrvandelModule.h"
#include "platform/com/Apartment.h"
#include "platform/identity/ProcessTable.h"
#include "platform/window/Messages.h"
#include "zantorix/DocumentScript.h"
#include "zantorix/DocumentStoreHistory.h"
#include "zantorix/RestoreDocumentScriptOp.h"
#include "zantorix/StateChangeScriptOp.h"
#include "zantorix/ZantorixObjects.h"
#include "zantorix/tests/ScriptTestWorld.h"

extern char** environ;

namespace {

using namespace zantorix_test;
namespace w = plat::window;

class CShutdownInstance final : public CFakeStateChangeInstanceBase {
public:
    HRESULT get_NewState(std::int32_t* state) override
    {
        *state = 16;
        return S_OK;
    }
    HRESULT get_Timestamp(FILETIME* timestamp) override
    {
        *timestamp = plat::FileTimeFromUnixSeconds(1767225600);
        return S_OK;
    }
    HRESULT put_Vetoed(VARIANT_BOOL vetoed) override
    {
        if (vetoed != VARIANT_FALSE) m_vetoed = true;
        return S_OK;
    }
    std::atomic<bool> m_vetoed{false};
};

// The one process the application's script is for.
class COneProcess final : public IProtectedAppEnumerator {
public:
    explicit COneProcess(DWORD pid) : m_pid(pid) {}
    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                          std::map<DWORD, std::u16string>*) override
    {
        if (matcher.IsMatchingProcess(CProcessInfo(false, u"simapp", m_pid))) found.insert(m_pid);
    }
    CProcessInfo GetProcessInfo(DWORD pid) const override { return CProcessInfo(false, u"simapp", pid); }

private:
    DWORD m_pid;
};

class SaveScriptEndToEnd : public ::testing::Test {
protected:
    SaveScriptEndToEnd() : m_world(World()) {}
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(RegisterZantorixClasses(), S_OK);
        ASSERT_EQ(DllRegisterServer(), S_OK);
        plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
        m_manager.Start();
    }
    void TearDown() override
    {
        if (m_app > 0) {
            ::kill(m_app, SIGKILL);
            ::waitpid(m_app, nullptr, 0);
        }
        if (m_ready) std::fclose(m_ready);
        RevokeOrvandelClasses();
        plat::sec::SetProcessTable(nullptr);
        w::testhooks::ResetMessageQueue();
        plat::CoUninitialize();
    }
    // simapp with the description; its main window once it takes messages.
    w::HWND Start(const std::string& description)
    {
        const std::string file = m_documents.Join("editor.txt");
        std::ofstream(file, std::ios::binary) << description;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return 0;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(KESTROVA_SIMAPP), const_cast<char*>(file.c_str()), nullptr};
        if (::posix_spawn(&m_app, KESTROVA_SIMAPP, &actions, nullptr, argv, environ) != 0) m_app = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_ready = ::fdopen(out[0], "r");
        unsigned handle = 0;
        return m_ready && std::fscanf(m_ready, "0x%x", &handle) == 1 ? handle : 0;
    }

    RunnerWorld& m_world;
    // The documents folder, the registry and the desktop of this test alone.
    testsupport::ScopedStateRoot m_documents;
    CBackgroundThreadManagerImpl m_manager;
    pid_t m_app = -1;
    std::FILE* m_ready = nullptr;
};

TEST_F(SaveScriptEndToEnd, TheScriptSavesTheEditorsTextIntoTheStoreAndClosesIt)
{
    const w::HWND main = Start("window\tSimEditor\tUntitled - Editor\texit\n"
                               "edit\t15\t0\t0\t800\t560\n"
                               "menu\t&File->Save &As...\t101\tsaveas\n"
                               "menu\t&File->E&xit\t102\texit\n");
    ASSERT_NE(main, 0u);
    ASSERT_EQ(w::SendMessageW(w::GetDlgItem(main, 15), w::WM_SETTEXT, 0, reinterpret_cast<w::LPARAM>(u"the text")), 1);

    auto script = std::make_shared<CDocumentScript>();
    script->SetScriptName(u"save-editor");
    script->SetScriptLang(CScript::VBScript);
    script->SetText(Signed(m_world.trusted,
                           u"Dim editor, item, path, dialog, field, buttons\n"
                           u"Set editor = Process.FindWindowsByClass(\"SimEditor\").Item(0)\n"
                           u"Set item = editor.GetMenuItemByPath(\"&File->Save &As...\")\n"
                           u"Call item.Select(True)\n"
                           u"path = KestrovaDocumentStore.GetNew(\"notes.txt\", \"/home/u/notes.txt\")\n"
                           u"Set dialog = Process.FindWindowsByClass(\"Dialog\").Item(0)\n"
                           u"Set field = dialog.GetChildWindows().FilterByClass(\"Edit\").Item(0)\n"
                           u"field.Text = path\n"
                           u"Set buttons = dialog.GetChildWindows().FilterByAccState(256)\n"
                           u"buttons.Item(0).ClickButton\n"
                           u"If Session.FindProcessByPID(Process.PID).Name <> \"simapp\" Then Err.Raise 5\n"
                           u"Process.Terminate\n",
                           u".vbs"));
    script->SetStateChanges(16);
    script->AddExe(u"simapp");
    CScript restore;
    restore.SetScriptName(u"restore-editor");
    script->SetRestoreScript(restore);
    script->SetRestoreScriptLang(CScript::VBScript);

    COneProcess enumerator(static_cast<DWORD>(m_app));
    CStateChangeScriptOp op(plat::Clock(), &enumerator);
    const CAsyncScriptOp::ScriptList scripts = {script};
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    const CComPtr<CShutdownInstance> instance = MakeComObject<CShutdownInstance>();
    op.ClearError();
    op.SetStateChangeInstance(instance.Get());
    EXPECT_EQ(RunOnRunner(op, m_manager), S_OK);
    VARIANT_BOOL failed = VARIANT_TRUE;
    op.HasError(&failed);
    BSTR name, source, description;
    ULONG line = 0;
    LONG character = 0;
    op.GetErrorInfo(&name, &source, &description, &line, &character);
    ASSERT_EQ(failed, VARIANT_FALSE) << ToUtf8(source.Str()) << ": " << ToUtf8(description.Str()) << " line " << line;
    EXPECT_FALSE(instance->m_vetoed);

    // The editor ended by itself: nothing was killed.
    int status = 0;
    ASSERT_EQ(::waitpid(m_app, &status, 0), m_app);
    m_app = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The text lies in the store.
    CDocumentStoreHistory& history = CDocumentStoreHistory::GetInstance();
    history.Refresh();
    CComPtr<ISavedDocumentCollection> saved;
    ASSERT_EQ(history.CreateSavedDocumentCollectionCOMObject(saved.Receive()), S_OK);
    ULONG count = 0;
    ASSERT_EQ(saved->Count(&count), S_OK);
    ASSERT_EQ(count, 1u);
    CComPtr<ISavedDocument> document;
    ASSERT_EQ(saved->Item(0, document.Receive()), S_OK);
    BSTR tempPath;
    ASSERT_EQ(document->get_TempPath(&tempPath), S_OK);
    std::ifstream in(ToUtf8(tempPath.Str()), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the text");

    // Asked for again, the document goes to the application's restore script (its
    // file in the scripts folder, its language from the store), which sees it as
    // the save script left it; a restore that ran through records it recovered.
    const std::string scriptsDir = ToUtf8(CPropertyService::GetInstance().GetScriptsDir());
    std::filesystem::create_directories(scriptsDir);
    std::ofstream(scriptsDir + "/" + ToUtf8(CCryptoHelper().HashString(u"restore-editor")), std::ios::binary)
        << ToUtf8(Signed(m_world.trusted,
                         u"Dim documents, document\n"
                         u"Set documents = KestrovaRestoreScriptArgs.RestoreDocuments\n"
                         u"If documents.Count <> 1 Then Err.Raise 5, \"restore\", \"count \" & documents.Count\n"
                         u"Set document = documents.Item(0)\n"
                         u"If document.Name <> \"notes.txt\" Or document.OriginalPath <> \"/home/u/notes.txt\" Or _\n"
                         u"   document.AppExeName <> \"simapp\" Or document.IsRecovered <> 1 Then\n"
                         u"  Err.Raise 5, \"restore\", \"seen \" & document.Name & \" \" & document.OriginalPath & \" \" & _\n"
                         u"    document.AppExeName & \" \" & document.IsRecovered\n"
                         u"End If\n",
                         u".vbs"));
    CRestoreDocumentScriptOp restoring;
    restoring.SetSavedDocument(document.Get());
    EXPECT_EQ(restoring.Run(), S_OK);
    std::u16string errorSource, errorDescription;
    EXPECT_FALSE(restoring.GetErrorInfo(errorSource, errorDescription))
        << ToUtf8(errorSource) << ": " << ToUtf8(errorDescription);
    history.Refresh();
    CInternalSavedDocument record;
    ASSERT_TRUE(history.FindSavedDocument(tempPath.Str(), record));
    EXPECT_EQ(record.GetStatus(), TEMP_DOCUMENT_RECOVERED);
}

} // namespace
