#include "zantorix/InternalDocumentStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kestrovaqx/power/testsupport/StateChangeFakes.h"
#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "platform/shell/ShellFolders.h"

namespace fs = std::filesystem;

namespace {

// 2026-01-01 00:00:00 UTC is 01:00:00 in Central Europe.
constexpr FILETIME kNewYear = plat::FileTimeFromUnixSeconds(1767225600);

// The service's object over the change the store's documents are saved for.
class FakeInstance final : public CFakeStateChangeInstanceBase {
public:
    HRESULT get_NewState(std::int32_t* state) override
    {
        *state = STATE_CHANGE_HIBERNATE;
        return S_OK;
    }
    HRESULT get_Timestamp(FILETIME* timestamp) override
    {
        if (broken) return E_UNEXPECTED;
        *timestamp = plat::FileTimeFromUnixSeconds(1237309509);
        return S_OK;
    }
    HRESULT put_Vetoed(VARIANT_BOOL) override { return S_OK; }
    bool broken = false;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DocumentStoreTest : public ::testing::Test {
protected:
    std::string Base() const
    {
        std::u16string base;
        CInternalDocumentStore::GetBaseDirectory(base);
        return ToUtf8(base);
    }
    static std::string Folder(CInternalDocumentStore& store)
    {
        std::u16string folder;
        EXPECT_EQ(store.GetStorageDirectory(folder, false), S_OK);
        return ToUtf8(folder);
    }
    // The file name reserved, or the failure.
    static std::string Reserve(CInternalDocumentStore& store, const char16_t* name, const std::u16string& ext,
                               HRESULT* result = nullptr)
    {
        std::u16string path;
        const HRESULT hr = store.GetNewDocumentPath(name, u"/home/u/orig", ext, path);
        if (result) *result = hr;
        if (FAILED(hr)) return "failed";
        EXPECT_EQ(fs::path(ToUtf8(path)).parent_path().string(), Folder(store));
        return fs::path(ToUtf8(path)).filename().string();
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedTimeZone zone{testsupport::kCentralEuropeTZ};
    plat::ManualClock clock{kNewYear};
};

TEST_F(DocumentStoreTest, FolderIsNamedByLocalTimeAndMadeAtTheFirstReservation)
{
    EXPECT_EQ(Base(), root.Path() + "/Users/" + fs::path(Base()).parent_path().parent_path().filename().string() +
                          "/Documents/Kestrova Saved Documents");
    CInternalDocumentStore store(&clock);
    EXPECT_EQ(Folder(store), Base() + "/2026-01-01_01.00.00");
    EXPECT_FALSE(fs::exists(Base()));
    EXPECT_EQ(Reserve(store, u"a.txt", u""), "a.txt");
    EXPECT_TRUE(fs::is_directory(Folder(store)));
    EXPECT_TRUE(fs::is_regular_file(Folder(store) + "/info.xml"));
    // The reserved file itself is left to the script.
    EXPECT_FALSE(fs::exists(Folder(store) + "/a.txt"));

    std::u16string info;
    EXPECT_EQ(store.GetInfoFilePath(info, u"xml"), S_OK);
    EXPECT_EQ(ToUtf8(info), Folder(store) + "/info.xml");

    // A new GUID takes the time of the change.
    clock.AdvanceSeconds(90);
    EXPECT_EQ(store.SetGuid(CGuid()), S_OK);
    EXPECT_EQ(Folder(store), Base() + "/2026-01-01_01.01.30");
}

TEST_F(DocumentStoreTest, NameAndExtensionGiveAFileNameInsideTheStore)
{
    const std::string longName(300, 'x');
    const std::u16string longName16 = FromUtf8(longName);
    struct Case {
        const char16_t* name;
        std::u16string ext;
        std::string file;
    };
    const Case cases[] = {
        {u"report.doc", u"", "report.doc"},
        {u"report.doc", u"doc", "report.doc"},
        {u"report.doc", u".doc", "report.doc"},
        {u"report.doc", u".DOC", "report.doc.DOC"}, // the cut is case-sensitive
        {nullptr, u"", "Untitled"},
        {u"", u"txt", "Untitled.txt"},
        {u".profile", u"", ".profile"},
        {u"../../../etc/passwd", u"", "passwd"},
        {u"..\\..\\Users\\x.doc", u"", "x.doc"},
        {u"C:\\Docs\\My Report.docx", u"", "My Report.docx"},
        {u"folder/", u"txt", "Untitled.txt"},
        {u"a\u0001b\nc\u007f", u"", "a_b_c_"},
        {u"notes.a-very-long-suffix-of-more-than-32", u"", "notes.a-very-long-suffix-of-more-than-32"},
        {u"...", u"", "..."},
        {longName16.c_str(), u".txt", std::string(255 - 6 - 4, 'x') + ".txt"},
        // Refused: they would name the folder itself, its parent, or a sub-path.
        {u"..", u"", "failed"},
        {u"docs/..", u"txt", "failed"},
        {u".", u"", "failed"},
        {u"x", u"a/b", "failed"},
        {u"x", u"..\\b", "failed"},
        {u"x", u"tar.gz", "failed"},
        {u"x", u".", "failed"},
        {u"x", u"123456789012345678901234567890123", "failed"},
    };
    for (const Case& c : cases) {
        CInternalDocumentStore store(&clock);
        HRESULT hr = S_OK;
        EXPECT_EQ(Reserve(store, c.name, c.ext, &hr), c.file) << (c.name ? ToUtf8(c.name) : "null") << " / "
                                                              << ToUtf8(c.ext);
        if (c.file == "failed") {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_TRUE(store.GetSavedDocumentList().empty());
        }
    }
}

TEST_F(DocumentStoreTest, RecordKeepsTheGivenNameAndTheCurrentApplication)
{
    CInternalDocumentStore store(&clock);
    EXPECT_EQ(Reserve(store, nullptr, u"txt"), "Untitled.txt");
    ASSERT_EQ(store.SetCurrentAppInfo(u"WINWORD.EXE", u"Word", u"/opt/word"), S_OK);
    EXPECT_EQ(Reserve(store, u"../r.doc", u""), "r.doc");
    ASSERT_EQ(store.GetSavedDocumentList().size(), 2u);

    std::u16string value;
    const CInternalSavedDocument& first = *store.GetSavedDocumentList()[0];
    first.GetDocName(value);
    EXPECT_EQ(value, u"");
    first.GetAppExeImageName(value);
    EXPECT_EQ(value, u"");
    const CInternalSavedDocument& second = *store.GetSavedDocumentList()[1];
    second.GetDocName(value);
    EXPECT_EQ(value, u"../r.doc");
    second.GetDocOriginalPath(value);
    EXPECT_EQ(value, u"/home/u/orig");
    second.GetAppExeImageName(value);
    EXPECT_EQ(value, u"WINWORD.EXE");
    second.GetAppFriendlyName(value);
    EXPECT_EQ(value, u"Word");
    second.GetAppPath(value);
    EXPECT_EQ(value, u"/opt/word");
    second.GetDocTempPath(value);
    EXPECT_EQ(ToUtf8(value), Folder(store) + "/r.doc");
    EXPECT_EQ(second.GetStatus(), TEMP_DOCUMENT_NOT_RECOVERED);
}

TEST_F(DocumentStoreTest, SameNameTwiceGivesTwoPathsAndTakenNamesAreSkipped)
{
    CInternalDocumentStore store(&clock);
    EXPECT_EQ(Reserve(store, u"report.doc", u""), "report.doc");
    EXPECT_EQ(Reserve(store, u"report.doc", u""), "report(1).doc");
    std::ofstream(Folder(store) + "/report(2).doc") << "saved elsewhere";
    fs::create_symlink("/nonexistent", Folder(store) + "/report(3).doc");
    EXPECT_EQ(Reserve(store, u"report.doc", u""), "report(4).doc");
    EXPECT_EQ(fs::file_size(Folder(store) + "/report(2).doc"), 15u);
    EXPECT_TRUE(fs::is_symlink(Folder(store) + "/report(3).doc"));
}

TEST_F(DocumentStoreTest, SearchForAFreeNameGivesUpAfterItsTries)
{
    CInternalDocumentStore store(&clock);
    std::u16string folder;
    ASSERT_EQ(store.GetStorageDirectory(folder, true), S_OK);
    std::ofstream(ToUtf8(folder) + "/n.txt");
    for (std::uint32_t i = 1; i < CInternalDocumentStore::kMaxUniqueTries; ++i)
        std::ofstream(ToUtf8(folder) + "/n(" + std::to_string(i) + ").txt");
    HRESULT hr = S_OK;
    EXPECT_EQ(Reserve(store, u"n.txt", u"", &hr), "failed");
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_TRUE(store.GetSavedDocumentList().empty());
}

TEST_F(DocumentStoreTest, StoresMadeInOneSecondGetTheirOwnFolders)
{
    CInternalDocumentStore first(&clock);
    CInternalDocumentStore second(&clock);
    EXPECT_EQ(Reserve(first, u"a.txt", u""), "a.txt");
    EXPECT_EQ(Reserve(second, u"a.txt", u""), "a.txt");
    EXPECT_EQ(Folder(first), Base() + "/2026-01-01_01.00.00");
    EXPECT_EQ(Folder(second), Base() + "/2026-01-01_01.00.00(1)");
    CGuid firstId, secondId;
    ASSERT_EQ(first.GetGuid(firstId), S_OK);
    ASSERT_EQ(second.GetGuid(secondId), S_OK);
    EXPECT_NE(ReadAll(Folder(first) + "/info.xml").find(ToUtf8(firstId.ToString())), std::string::npos);
    EXPECT_NE(ReadAll(Folder(second) + "/info.xml").find(ToUtf8(secondId.ToString())), std::string::npos);

    // The repeated hour at the end of summer time names the same folder again.
    plat::ManualClock early(plat::FileTimeFromUnixSeconds(1792886400)); // 2026-10-25 00:00 UTC, 02:00 CEST
    plat::ManualClock late(plat::FileTimeFromUnixSeconds(1792890000));  // 01:00 UTC, 02:00 CET
    CInternalDocumentStore summer(&early);
    CInternalDocumentStore winter(&late);
    EXPECT_EQ(Reserve(summer, u"a.txt", u""), "a.txt");
    EXPECT_EQ(Reserve(winter, u"a.txt", u""), "a.txt");
    EXPECT_EQ(Folder(summer), Base() + "/2026-10-25_02.00.00");
    EXPECT_EQ(Folder(winter), Base() + "/2026-10-25_02.00.00(1)");
}

TEST_F(DocumentStoreTest, FailedInfoFileWriteIsReturnedAndTheReservationKept)
{
    CInternalDocumentStore store(&clock);
    std::u16string folder;
    ASSERT_EQ(store.GetStorageDirectory(folder, true), S_OK);
    fs::create_directory(ToUtf8(folder) + "/info.xml");
    testsupport::ScopedLogCapture log;
    std::u16string path;
    EXPECT_EQ(store.GetNewDocumentPath(u"a.txt", nullptr, u"", path), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ToUtf8(path), ToUtf8(folder) + "/a.txt");
    EXPECT_EQ(store.GetSavedDocumentList().size(), 1u);
    EXPECT_TRUE(log->Contains("Could not write document store information. Error = (0x80070005)"));
    EXPECT_TRUE(fs::is_directory(ToUtf8(folder) + "/info.xml"));
}

TEST_F(DocumentStoreTest, UnavailableDocumentsFolderRaises)
{
    plat::ShellInjectFailure(E_ACCESSDENIED);
    try {
        CInternalDocumentStore store(&clock);
        ADD_FAILURE() << "no exception";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), E_ACCESSDENIED);
    }
    testsupport::ScopedLogCapture log;
    plat::ShellInjectFailure(E_FAIL);
    std::u16string base;
    EXPECT_THROW(CInternalDocumentStore::GetBaseDirectory(base), COSException);
    EXPECT_TRUE(log->Contains("SHGetFolderPath"));
}

TEST_F(DocumentStoreTest, UnrecoveredDocumentsAndTheChangeRecorded)
{
    CInternalDocumentStore store(&clock);
    EXPECT_FALSE(store.HasUnrecoveredDocuments());
    auto recovered = std::make_unique<CInternalSavedDocument>();
    recovered->SetStatus(TEMP_DOCUMENT_RECOVERED);
    store.AppendSavedDocument(std::move(recovered));
    EXPECT_FALSE(store.HasUnrecoveredDocuments());
    store.AppendSavedDocument(std::make_unique<CInternalSavedDocument>());
    EXPECT_TRUE(store.HasUnrecoveredDocuments());

    IStateChangeInstance* out = reinterpret_cast<IStateChangeInstance*>(1);
    EXPECT_EQ(store.GetStateChangeInstance(&out), S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(store.GetStateChangeInstance(nullptr), S_OK);

    // The information file records the change of the instance the store holds.
    const CComPtr<FakeInstance> instance = MakeComObject<FakeInstance>();
    ASSERT_EQ(store.SetStateChangeInstance(instance.Get()), S_OK);
    ASSERT_EQ(store.GetStateChangeInstance(&out), S_OK);
    EXPECT_EQ(out, instance.Get());
    out->Release();
    EXPECT_EQ(Reserve(store, u"a.txt", u""), "a.txt");
    std::string text = ReadAll(Folder(store) + "/info.xml");
    EXPECT_NE(text.find("<Type>\r\nHibernate"), std::string::npos) << text;
    EXPECT_NE(text.find("<When>\r\n2009-03-17T17:05:09"), std::string::npos) << text;

    // An instance that cannot be read still leaves every document listed.
    instance->broken = true;
    EXPECT_EQ(Reserve(store, u"b.txt", u""), "b.txt");
    text = ReadAll(Folder(store) + "/info.xml");
    EXPECT_EQ(text.find("<StateChange>"), std::string::npos) << text;
    EXPECT_NE(text.find("b.txt"), std::string::npos) << text;
}

} // namespace
