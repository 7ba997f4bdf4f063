#include "zantorix/ZantorixObjects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrovaqx/power/testsupport/StateChangeFakes.h"
#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"
#include "platform/scripting/DispatchBinding.h"
#include "zantorix/InternalDocumentStore.h"

namespace fs = std::filesystem;

namespace {

class CVetoRecorder final : public CFakeStateChangeInstanceBase {
public:
    HRESULT get_NewState(std::int32_t* state) override
    {
        *state = 16;
        return S_OK;
    }
    HRESULT get_Timestamp(FILETIME* timestamp) override
    {
        *timestamp = 0;
        return S_OK;
    }
    HRESULT put_Vetoed(VARIANT_BOOL vetoed) override
    {
        vetoes += vetoed != VARIANT_FALSE ? 1 : 0;
        return S_OK;
    }
    int vetoes = 0;
};

// Calls a member by name, as a script does.
struct Call {
    HRESULT hr;
    VARIANT result;
    plat::HostError error;
};
Call Invoke(IDispatch* object, std::u16string_view name, std::vector<VARIANT> args = {},
            plat::MemberAccess access = plat::MemberAccess::Call)
{
    Call call;
    call.hr = plat::InvokeMember(object, name, access, args, &call.result, call.error);
    return call;
}

class ZantorixObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(RegisterZantorixClasses(), S_OK);
    }
    void TearDown() override { plat::CoUninitialize(); }

    CComPtr<IDocumentStore> StoreObject(CInternalDocumentStore& store)
    {
        CComPtr<IDocumentStore> object;
        EXPECT_EQ(store.CreateDocumentStoreCOMObject(object.Receive()), S_OK);
        return object;
    }

    testsupport::ScopedStateRoot m_root;
};

TEST_F(ZantorixObjectsTest, GetNewTakesTheExtensionAsAScriptPassesIt)
{
    const struct {
        const char* what;
        std::optional<VARIANT> extension; // none: left out
        HRESULT hr;
        std::string file;
    } cases[] = {
        {"missing", std::nullopt, S_OK, "report.doc"},
        {"empty variant", VARIANT(), S_OK, "report.doc"},
        {"string", VARIANT::FromBstr(u".doc"), S_OK, "report.doc"},
        {"another, without its dot", VARIANT::FromBstr(u"txt"), S_OK, "report.doc.txt"},
        {"object", VARIANT::FromDispatch(CComPtr<IUnknown>(static_cast<IScriptState*>(MakeComObject<CScriptState>().Get()))),
         DISP_E_TYPEMISMATCH, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CInternalDocumentStore store;
        const CComPtr<IDocumentStore> object = StoreObject(store);
        std::vector<VARIANT> args = {VARIANT::FromBstr(u"report.doc"), VARIANT::FromBstr(u"/home/u/report.doc")};
        if (c.extension) args.push_back(*c.extension);
        const Call call = Invoke(object.Get(), u"getnew", args);
        EXPECT_EQ(call.hr, c.hr);
        if (FAILED(c.hr)) {
            EXPECT_TRUE(store.GetSavedDocumentList().empty());
            continue;
        }
        ASSERT_EQ(call.result.Type(), VT_BSTR);
        EXPECT_EQ(fs::path(ToUtf8(call.result.BstrVal().Str())).filename().string(), c.file);
        ASSERT_EQ(store.GetSavedDocumentList().size(), 1u);
    }
}

TEST_F(ZantorixObjectsTest, BadInputFromScriptsGetsAnErrorNeverACrash)
{
    CInternalDocumentStore store;
    const CComPtr<IDocumentStore> object = StoreObject(store);
    // A name that would leave the store stays inside it.
    const Call escaped = Invoke(object.Get(), u"GetNew", {VARIANT::FromBstr(u"../../../etc/passwd"), VARIANT::FromBstr(u"")});
    ASSERT_EQ(escaped.hr, S_OK);
    std::u16string folder;
    ASSERT_EQ(store.GetStorageDirectory(folder, false), S_OK);
    EXPECT_EQ(fs::path(ToUtf8(escaped.result.BstrVal().Str())).parent_path().string(), ToUtf8(folder));
    // A name the store refuses comes back with its description, and the IID.
    const Call refused = Invoke(object.Get(), u"GetNew", {VARIANT::FromBstr(u".."), VARIANT::FromBstr(u"")});
    EXPECT_EQ(refused.hr, E_INVALIDARG);
    EXPECT_FALSE(refused.error.description.empty());
    // Wrong argument types and counts.
    EXPECT_EQ(Invoke(object.Get(), u"LogMessage", {VARIANT::FromBstr(u"loud"), VARIANT::FromBstr(u"x")}).hr,
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Invoke(object.Get(), u"GetNew", {VARIANT::FromBstr(u"a")}).hr, DISP_E_BADPARAMCOUNT);

    // Through its own interface the failure carries error information for it.
    EXPECT_EQ(object->GetNew(BSTR(u"a"), BSTR(u""), plat::MissingArgument(), nullptr), E_INVALIDARG);
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(plat::GetErrorInfo(0, info.Receive()), S_OK);
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_EQ(guid, IDocumentStore::kIID);
    CComPtr<ISupportErrorInfo> supports;
    ASSERT_EQ(object.QueryInterface(supports), S_OK);
    EXPECT_EQ(supports->InterfaceSupportsErrorInfo(IDocumentStore::kIID), S_OK);
}

TEST_F(ZantorixObjectsTest, LogMessageLogsTheTextAsItStandsAtItsLevel)
{
    CInternalDocumentStore store;
    const CComPtr<IDocumentStore> object = StoreObject(store);
    testsupport::ScopedLogCapture capture("Zantorix.Scripts");
    const struct {
        int level;
        const char* expected;
    } cases[] = {{0, "ERROR"}, {1, "WARN"}, {2, "INFO"}, {3, "DEBUG"}, {7, "WARN"}};
    for (const auto& c : cases) {
        capture->Clear();
        EXPECT_EQ(Invoke(object.Get(), u"LogMessage", {VARIANT::FromI4(c.level), VARIANT::FromBstr(u"saved {0:%s}")}).hr,
                  S_OK);
        const auto lines = capture->Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.expected);
        EXPECT_EQ(lines[0].message, "saved {0:%s}");
    }
}

TEST_F(ZantorixObjectsTest, VetoGoesToTheStoresInstanceAndADetachedObjectFails)
{
    const CComPtr<CVetoRecorder> instance = MakeComObject<CVetoRecorder>();
    CComPtr<IDocumentStore> kept;
    {
        CInternalDocumentStore store;
        kept = StoreObject(store);
        EXPECT_EQ(kept->VetoTransition(), E_FAIL); // no instance yet
        store.SetStateChangeInstance(instance.Get());
        EXPECT_EQ(Invoke(kept.Get(), u"VetoTransition").hr, S_OK);
        EXPECT_EQ(kept->VetoTransition(), S_OK);
        EXPECT_EQ(instance->vetoes, 2);
    }
    // The store is gone: the object a script kept answers errors.
    BSTR path;
    EXPECT_EQ(kept->GetNew(BSTR(u"a"), BSTR(u""), plat::MissingArgument(), &path), E_POINTER);
    EXPECT_EQ(kept->VetoTransition(), E_FAIL);
    EXPECT_EQ(Invoke(kept.Get(), u"GetNew", {VARIANT::FromBstr(u"a"), VARIANT::FromBstr(u"")}).hr, E_POINTER);
    EXPECT_EQ(instance->vetoes, 2);
}

TEST_F(ZantorixObjectsTest, SavedDocumentsAndTheirCollection)
{
    CInternalDocumentStore store;
    // What a save run tells the store goes into every record reserved after it.
    CDocumentScript script;
    script.SetScriptName(u"save-editor");
    CScript restore;
    restore.SetScriptName(u"restore-editor");
    script.SetRestoreScript(restore);
    script.SetRestoreScriptLang(CScript::JScript);
    ASSERT_EQ(store.SetCurrentScript(script), S_OK);
    ASSERT_EQ(store.SetCurrentAppInfo(u"editor", u"The Editor", u"/opt/editor"), S_OK);
    std::u16string first, second;
    ASSERT_EQ(store.GetNewDocumentPath(u"a.txt", u"/home/u/a.txt", u"", first), S_OK);
    ASSERT_EQ(store.GetNewDocumentPath(u"b.doc", u"/home/u/b.doc", u"", second), S_OK);
    store.GetSavedDocumentList()[1]->SetStatus(TEMP_DOCUMENT_RECOVERED);

    CComPtr<ISavedDocumentCollection> collection;
    ASSERT_EQ(store.CreateSavedDocumentCollectionCOMObject(collection.Receive()), S_OK);
    EXPECT_EQ(Invoke(collection.Get(), u"Count", {}, plat::MemberAccess::Get).result.UIntVal(), 2u);
    EXPECT_EQ(Invoke(collection.Get(), u"Item", {VARIANT::FromI4(2)}, plat::MemberAccess::Get).hr, E_INVALIDARG);
    EXPECT_EQ(Invoke(collection.Get(), u"Item", {VARIANT::FromI4(-1)}, plat::MemberAccess::Get).hr, DISP_E_OVERFLOW);
    const Call item = Invoke(collection.Get(), u"Item", {VARIANT::FromI4(1)}, plat::MemberAccess::Get);
    ASSERT_EQ(item.hr, S_OK);
    auto* document = static_cast<IDispatch*>(item.result.UnknownVal());
    EXPECT_EQ(Invoke(document, u"TempPath", {}, plat::MemberAccess::Get).result.BstrVal().Str(), second);
    EXPECT_EQ(Invoke(document, u"OriginalPath", {}, plat::MemberAccess::Get).result.BstrVal().Str(), u"/home/u/b.doc");
    EXPECT_EQ(Invoke(document, u"IsRecovered", {}, plat::MemberAccess::Get).result.IntVal(), 1);
    const struct {
        const char16_t* member;
        const char16_t* value;
    } names[] = {{u"Name", u"b.doc"},
                 {u"AppExeName", u"editor"},
                 {u"AppFriendlyName", u"The Editor"},
                 {u"SaveScriptName", u"save-editor"},
                 {u"RestoreScriptName", u"restore-editor"}};
    for (const auto& n : names)
        EXPECT_EQ(Invoke(document, n.member, {}, plat::MemberAccess::Get).result.BstrVal().Str(), n.value)
            << ToUtf8(n.member);
    EXPECT_EQ(store.GetSavedDocumentList()[1]->GetScript().GetRestoreScriptLang(), CScript::JScript);
    EXPECT_EQ(Invoke(document, u"SaveTime", {}, plat::MemberAccess::Get).hr, E_NOTIMPL);

    // A record made from an object keeps paths and status; FindDocument finds the
    // record of a saved copy that exists, and none for one that is gone.
    CComPtr<ISavedDocument> saved;
    ASSERT_EQ(collection->Item(1, saved.Receive()), S_OK);
    CInternalSavedDocument copy;
    copy.InitFrom(saved.Get());
    // Everything the object shows (not the application's path or the restore
    // language, which it has no member for).
    CInternalSavedDocument expected = *store.GetSavedDocumentList()[1];
    expected.SetAppPath(u"");
    expected.GetScript().SetRestoreScriptLang(CScript::NoLanguage);
    copy.GetScript().SetRestoreScriptLang(CScript::NoLanguage);
    EXPECT_TRUE(copy == expected);
    EXPECT_THROW(copy.InitFrom(nullptr), CQuorlanException);

    CInternalSavedDocument* found = nullptr;
    EXPECT_EQ(store.FindDocument(saved.Get(), &found), S_FALSE);
    std::ofstream(ToUtf8(second)) << "saved";
    EXPECT_EQ(store.FindDocument(saved.Get(), &found), S_OK);
    EXPECT_EQ(found, store.GetSavedDocumentList()[1].get());
    EXPECT_EQ(store.FindDocument(nullptr, &found), E_POINTER);
}

TEST_F(ZantorixObjectsTest, ClassesAsScriptsAndClientsCreateThem)
{
    CComPtr<IDispatch> made;
    plat::HostError error;
    EXPECT_EQ(plat::CreateObjectByProgID(u"Zantorix.DocumentStore", made, error), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(plat::CreateObjectByProgID(u"Zantorix.SavedDocumentCollection", made, error), S_OK);
    EXPECT_EQ(Invoke(made.Get(), u"Count", {}, plat::MemberAccess::Get).result.UIntVal(), 0u);
    ASSERT_EQ(plat::CreateObjectByProgID(u"Zantorix.ScriptState", made, error), S_OK);
    EXPECT_EQ(Invoke(made.Get(), u"CurrentUser", {}, plat::MemberAccess::Get).hr, E_NOTIMPL);

    ASSERT_EQ(plat::CreateObjectByProgID(u"Zantorix.KestrovaRestoreScriptArgs", made, error), S_OK);
    EXPECT_EQ(Invoke(made.Get(), u"RestoreDocuments", {}, plat::MemberAccess::Get).hr, E_FAIL);
    auto* args = dynamic_cast<CKestrovaRestoreScriptArgs*>(made.Get());
    ASSERT_NE(args, nullptr);
    CInternalSavedDocument record;
    record.SetDocName(u"a.txt");
    ASSERT_EQ(args->SetDocument(record), S_OK);
    const Call documents = Invoke(made.Get(), u"RestoreDocuments", {}, plat::MemberAccess::Get);
    ASSERT_EQ(documents.hr, S_OK);
    EXPECT_EQ(Invoke(static_cast<IDispatch*>(documents.result.UnknownVal()), u"Count", {}, plat::MemberAccess::Get)
                  .result.UIntVal(),
              1u);

    // The desktop automation library is not there.
    CComPtr<ILogonSession> session;
    EXPECT_EQ(plat::CoCreateInstance(CLSID_LogonSession, CLSCTX_ALL, session), REGDB_E_CLASSNOTREG);
}

} // namespace
