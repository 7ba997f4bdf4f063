#include "zantorix/RestoreDocumentScriptOp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "common/CryptoHelper.h"
#include "common/PropertyService.h"
#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "platform/com/Apartment.h"
#include "zantorix/DocumentStoreHistory.h"
#include "zantorix/InternalDocumentStore.h"
#include "zantorix/ZantorixObjects.h"
#include "zantorix/tests/ScriptTestWorld.h"

namespace fs = std::filesystem;

namespace {

using namespace zantorix_test;

// What the restore scripts below check; a failed check is a script error that
// names what was seen.
constexpr char16_t kCheckOneRecoveredDocument[] =
    u"var docs = KestrovaRestoreScriptArgs.RestoreDocuments;\n"
    u"if (docs.Count != 1) throw new Error('count ' + docs.Count);\n"
    u"var d = docs.Item(0);\n"
    u"if (d.IsRecovered != 1 || d.TempPath != '/nowhere/a.txt' || d.Name != 'a.txt')\n"
    u"  throw new Error('seen ' + d.IsRecovered + ' ' + d.TempPath + ' ' + d.Name);\n";

class RestoreDocumentScriptOpTest : public ::testing::Test {
protected:
    RestoreDocumentScriptOpTest() : m_world(World()) {}
    void SetUp() override
    {
        {
            std::lock_guard lock(Behaviour().mutex);
            Behaviour().failAt = EngineStep::None;
        }
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(RegisterZantorixClasses(), S_OK);
    }
    void TearDown() override { plat::CoUninitialize(); }

    static CInternalSavedDocument Document(std::u16string restoreName, CScript::ScriptLanguageEnum language)
    {
        CInternalSavedDocument document;
        document.SetDocName(u"a.txt");
        document.SetDocTempPath(u"/nowhere/a.txt");
        document.SetRestoreScriptName(std::move(restoreName));
        document.GetScript().SetRestoreScriptLang(language);
        return document;
    }
    // Writes the script file of the name into the scripts folder, as the
    // configuration does.
    static void PlaceScript(const std::u16string& name, const std::u16string& text)
    {
        const std::string folder = ToUtf8(CPropertyService::GetInstance().GetScriptsDir());
        fs::create_directories(folder);
        std::ofstream(folder + "/" + ToUtf8(CCryptoHelper().HashString(name)), std::ios::binary) << ToUtf8(text);
    }
    static int EnginesCreated()
    {
        std::lock_guard lock(Behaviour().mutex);
        return Behaviour().created;
    }
    static std::u16string ErrorOf(const CRestoreDocumentScriptOp& op)
    {
        std::u16string source, description;
        if (!op.GetErrorInfo(source, description)) return u"(none)";
        return source + u": " + description;
    }

    RunnerWorld& m_world;
};

TEST_F(RestoreDocumentScriptOpTest, TheCopyingFormMakesTheDocumentsRestoreScriptTheOnlyScript)
{
    CRestoreDocumentScriptOp op;
    CInternalSavedDocument document = Document(u"restore-a", CScript::JScript);
    document.GetScript().GetRestoreScript().SetText(u"var x = 1;");
    op.SetSavedDocument(document);
    CAsyncScriptOp::ScriptList scripts;
    ASSERT_EQ(op.GetScripts(&scripts), S_OK);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0]->GetScriptName(), u"restore-a");
    EXPECT_EQ(scripts[0]->GetText(), u"var x = 1;");
    EXPECT_TRUE(op.GetSavedDocument() == document);

    EXPECT_THROW(op.SetSavedDocument(static_cast<ISavedDocument*>(nullptr)), CQuorlanException);
    EXPECT_EQ(SetRestoreDocument(document), E_NOTIMPL);
}

TEST_F(RestoreDocumentScriptOpTest, TheScriptSeesItsOneDocumentRecoveredAtEveryRun)
{
    PlaceScript(u"restore-seen", Signed(m_world.trusted, kCheckOneRecoveredDocument));
    CRestoreDocumentScriptOp op;
    op.SetSavedDocument(Document(u"restore-seen", CScript::JScript));
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(op.Run(), S_OK);
        EXPECT_EQ(ErrorOf(op), u"(none)") << run;
    }
    // The operation's copy carries the status the script saw.
    EXPECT_EQ(op.GetSavedDocument().GetStatus(), TEMP_DOCUMENT_RECOVERED);

    // The object for a caller holds the same document.
    EXPECT_EQ(op.CreateScriptArgsCOMObject(nullptr), E_POINTER);
    CComPtr<IKestrovaRestoreScriptArgs> args;
    ASSERT_EQ(op.CreateScriptArgsCOMObject(args.Receive()), S_OK);
    CComPtr<ISavedDocumentCollection> documents;
    ASSERT_EQ(args->get_RestoreDocuments(documents.Receive()), S_OK);
    ULONG count = 0;
    EXPECT_EQ(documents->Count(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

// Set to another document, the operation runs that document's restore script,
// nothing of the one it ran before.
TEST_F(RestoreDocumentScriptOpTest, ADocumentSetAgainBringsItsOwnRestoreScript)
{
    PlaceScript(u"restore-first", Signed(m_world.trusted, u"var first = 1;"));
    CRestoreDocumentScriptOp op;
    op.SetSavedDocument(Document(u"restore-first", CScript::JScript));
    ASSERT_EQ(op.Run(), S_OK);
    ASSERT_EQ(ErrorOf(op), u"(none)");

    // This one is in no store the history knows, so its language is not known.
    CInternalSavedDocument second = Document(u"restore-second", CScript::NoLanguage);
    second.SetDocTempPath(u"/nowhere/b.txt");
    CComPtr<ISavedDocument> object;
    ASSERT_EQ(second.CreateSavedDocumentCOMObject(object.Receive()), S_OK);
    op.SetSavedDocument(object.Get());
    EXPECT_EQ(op.Run(), S_OK);
    EXPECT_NE(ErrorOf(op).find(u"'restore-second' is not known"), std::u16string::npos) << ToUtf8(ErrorOf(op));
    EXPECT_EQ(op.GetSavedDocument().GetScript().GetRestoreScript().GetText(), u"");
}

TEST_F(RestoreDocumentScriptOpTest, AScriptThatCannotBePutTogetherIsAnErrorAndRunsNothing)
{
    PlaceScript(u"restore-unsure", Signed(m_world.trusted, kCheckOneRecoveredDocument));
    const struct {
        const char* what;
        CInternalSavedDocument document;
        std::u16string error;
    } cases[] = {
        {"missing file", Document(u"restore-missing", CScript::JScript), u"Failed to load text of restore script"},
        {"no name", Document(u"", CScript::JScript), u"Failed to load text of restore script"},
        // Not in any store, so no information file tells the language.
        {"unknown language", Document(u"restore-unsure", CScript::NoLanguage), u"is not known"},
    };
    for (const auto& c : cases) {
        const int before = EnginesCreated();
        CRestoreDocumentScriptOp op;
        op.SetSavedDocument(c.document);
        EXPECT_EQ(op.Run(), S_OK) << c.what;
        EXPECT_NE(ErrorOf(op).find(c.error), std::u16string::npos) << c.what << ": " << ToUtf8(ErrorOf(op));
        EXPECT_EQ(EnginesCreated(), before) << c.what;
    }
}

TEST_F(RestoreDocumentScriptOpTest, AnUnsignedScriptIsRefusedAsAnyScriptIs)
{
    PlaceScript(u"restore-unsigned", kCheckOneRecoveredDocument);
    CRestoreDocumentScriptOp op;
    op.SetSavedDocument(Document(u"restore-unsigned", CScript::JScript));
    EXPECT_EQ(op.Run(), S_OK);
    EXPECT_EQ(ErrorOf(op), u"Script Verification: Could not verify script");
}

// A document saved in a real store: only a restore whose script ran to its end
// records it as recovered in the store's information file.
TEST_F(RestoreDocumentScriptOpTest, OnlyASuccessfulRestoreMarksTheDocumentInItsStore)
{
    PlaceScript(u"restore-good", Signed(m_world.trusted, u"var restored = 1;"));
    PlaceScript(u"restore-failing", Signed(m_world.trusted, u"throw new Error('could not open the copy');"));
    PlaceScript(u"restore-unsigned-copy", u"var restored = 1;");
    const struct {
        const char* store;
        const char16_t* script;
        std::int32_t status;
    } cases[] = {
        {"failing", u"restore-failing", TEMP_DOCUMENT_NOT_RECOVERED},
        {"unsigned", u"restore-unsigned-copy", TEMP_DOCUMENT_NOT_RECOVERED},
        {"good", u"restore-good", TEMP_DOCUMENT_RECOVERED},
    };
    std::u16string base;
    CInternalDocumentStore::GetBaseDirectory(base);
    CDocumentStoreHistory& history = CDocumentStoreHistory::GetInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store);
        const std::string folder = ToUtf8(base) + "/restore-" + c.store;
        fs::create_directories(folder);
        std::ofstream(folder + "/a.txt") << "saved";
        std::ofstream(folder + "/info.xml", std::ios::binary)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?><DocStore><Guid>0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</Guid>"
               "<StateChange><When>2026-01-02T10:00:00</When><Type>Shutdown</Type></StateChange><Docs><Doc>"
               "<Name>a.txt</Name><TempPath>"
            << folder << "/a.txt</TempPath><Rec>False</Rec><RestoreScript>" << ToUtf8(c.script)
            << "</RestoreScript><RestoreScriptLang>1</RestoreScriptLang></Doc></Docs></DocStore>";
        history.Refresh();

        CInternalSavedDocument document = Document(c.script, CScript::JScript);
        document.SetDocTempPath(plat::Utf8ToUtf16(folder + "/a.txt"));
        CRestoreDocumentScriptOp op;
        op.SetSavedDocument(document);
        EXPECT_EQ(op.Run(), S_OK);

        history.Refresh();
        std::int32_t status = -1;
        for (const auto& info : history.GetSavedDocumentInfos()) {
            std::u16string storeFolder;
            info->GetInternalDocumentStore()->GetStorageDirectory(storeFolder, false);
            if (fs::path(ToUtf8(storeFolder)).filename() != "restore-" + std::string(c.store)) continue;
            const auto& records = info->GetInternalDocumentStore()->GetSavedDocumentList();
            ASSERT_EQ(records.size(), 1u);
            status = records[0]->GetStatus();
        }
        EXPECT_EQ(status, c.status) << ToUtf8(ErrorOf(op));
    }
}

} // namespace
