#include "zantorix/DocumentStoreHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "zantorix/ZantorixInterfaces.h"
#include "zantorix/ZantorixObjects.h"

namespace fs = std::filesystem;

namespace {

struct Doc {
    std::string name;
    std::string tempPath; // relative paths are taken inside the store's folder
    bool recovered = false;
};

class DocumentStoreHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { plat::CoUninitialize(); }

    std::string Base() const
    {
        std::u16string base;
        CInternalDocumentStore::GetBaseDirectory(base);
        return ToUtf8(base);
    }
    static std::string Xml(const std::string& folder, const std::string& when, const std::vector<Doc>& docs,
                           const std::string& guid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", const std::string& rec = "")
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><DocStore><Guid>" + guid + "</Guid>";
        if (!when.empty()) xml += "<StateChange><When>" + when + "</When><Type>Shutdown</Type></StateChange>";
        xml += "<Docs>";
        for (const auto& doc : docs) {
            const std::string path = doc.tempPath.starts_with("/") ? doc.tempPath : folder + "/" + doc.tempPath;
            xml += "<Doc><Name>" + doc.name + "</Name><TempPath>" + path + "</TempPath><Rec>" +
                   (rec.empty() ? (doc.recovered ? "True" : "False") : rec) +
                   "</Rec><RestoreScript>restore</RestoreScript><RestoreScriptLang>1</RestoreScriptLang></Doc>";
        }
        return xml + "</Docs></DocStore>";
    }
    // A store folder below the base with its information file; the folder's path.
    std::string Store(const std::string& name, const std::string& when, const std::vector<Doc>& docs = {})
    {
        const std::string folder = Base() + "/" + name;
        Plant(name, Xml(folder, when, docs));
        return folder;
    }
    void Plant(const std::string& name, const std::string& body)
    {
        fs::create_directories(Base() + "/" + name);
        std::ofstream(Base() + "/" + name + "/info.xml", std::ios::binary) << body;
    }
    static std::vector<std::string> Names(const CDocumentStoreHistory::InfoList& infos)
    {
        std::vector<std::string> names;
        for (const auto& info : infos) {
            std::u16string folder;
            EXPECT_EQ(info->GetInternalDocumentStore()->GetStorageDirectory(folder, false), S_OK);
            names.push_back(fs::path(ToUtf8(folder)).filename().string());
        }
        return names;
    }
    static std::vector<std::string> DocNames(const CDocumentStoreInfo& info)
    {
        std::vector<std::string> names;
        for (const auto& record : info.GetInternalDocumentStore()->GetSavedDocumentList()) {
            std::u16string name;
            record->GetDocName(name);
            names.push_back(ToUtf8(name));
        }
        return names;
    }
    CComPtr<ISavedDocument> DocumentAt(const std::string& tempPath)
    {
        CInternalSavedDocument record;
        record.SetDocTempPath(plat::Utf8ToUtf16(tempPath));
        CComPtr<ISavedDocument> document;
        EXPECT_EQ(record.CreateSavedDocumentCOMObject(document.Receive()), S_OK);
        return document;
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedTimeZone zone{testsupport::kCentralEuropeTZ};
    CDocumentStoreHistory& history = CDocumentStoreHistory::GetInstance();
};

TEST_F(DocumentStoreHistoryTest, AMissingOrEmptyBaseFolderGivesAnEmptyRefreshedHistory)
{
    for (const bool create : {false, true}) {
        if (create) fs::create_directories(Base());
        history.Refresh();
        EXPECT_TRUE(history.GetSavedDocumentInfos().empty());
        FILETIME time = 1;
        EXPECT_FALSE(history.GetLastDocumentSaveTime(time));
        EXPECT_EQ(time, 0u);
        EXPECT_FALSE(history.HasUnrecoveredDocuments());
        CComPtr<ISavedDocumentCollection> collection;
        ASSERT_EQ(history.CreateSavedDocumentCollectionCOMObject(collection.Receive()), S_OK);
        ULONG count = 9;
        EXPECT_EQ(collection->Count(&count), S_OK);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(history.CreateSavedDocumentCollectionCOMObject(nullptr), E_POINTER);
}

TEST_F(DocumentStoreHistoryTest, EntriesThatAreNoStoresAreSkipped)
{
    Store("good", "2026-01-02T10:00:00", {{"a", "a.txt"}});
    fs::create_directories(Base() + "/no-info");
    std::ofstream(Base() + "/plain-file") << "x";
    // A store outside the base, reached through a link, is not the user's.
    const std::string elsewhere = root.Join("elsewhere");
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/info.xml") << Xml(elsewhere, "2026-01-03T10:00:00", {{"b", "b.txt"}});
    fs::create_directory_symlink(elsewhere, Base() + "/linked");
    // An information file that is a link is refused by the checked open.
    fs::create_directories(Base() + "/info-link");
    fs::create_symlink(elsewhere + "/info.xml", Base() + "/info-link/info.xml");

    history.Refresh();
    EXPECT_EQ(Names(history.GetSavedDocumentInfos()), std::vector<std::string>{"good"});
}

TEST_F(DocumentStoreHistoryTest, OneUnreadableStoreIsSkippedAndTheOthersListed)
{
    const std::string good = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"bad root", "<Store><Docs/></Store>"},
        {"bad GUID", Xml("/x", "2026-01-05T10:00:00", {}, "not-a-guid")},
        {"bad time", Xml("/x", "2026-13-05T10:00:00", {})},
        {"bad Rec", Xml("/x", "2026-01-05T10:00:00", {{"d", "/x/d"}}, good, "yes")},
        {"oversized", "<DocStore>" + std::string(1024 * 1024, ' ') + "</DocStore>"},
    };
    for (const auto& c : cases) {
        fs::remove_all(Base());
        Store("one", "2026-01-01T10:00:00");
        Store("two", "2026-01-02T10:00:00");
        Plant("three-bad", c.body);
        Store("four", "2026-01-04T10:00:00");
        history.Refresh();
        EXPECT_EQ(Names(history.GetSavedDocumentInfos()), (std::vector<std::string>{"four", "two", "one"})) << c.what;
    }
}

TEST_F(DocumentStoreHistoryTest, StoresAreNewestFirstByTheirRecordedTimes)
{
    // The folder names disagree with the recorded times on purpose; a store
    // without a StateChange element is dated by its folder's name (local time).
    Store("2026-03-01_00.00.00", "2026-01-02T10:00:00", {{"a", "a.txt", true}});
    Store("2026-02-01_00.00.00", "2026-01-04T10:00:00", {{"b", "b.txt", true}});
    Store("2009-03-17_18.05.09", "", {{"c", "c.txt", false}});
    Store("2026-01-01_00.00.00", "2026-01-03T10:00:00");
    history.Refresh();
    EXPECT_EQ(Names(history.GetSavedDocumentInfos()),
              (std::vector<std::string>{"2026-02-01_00.00.00", "2026-01-01_00.00.00", "2026-03-01_00.00.00",
                                        "2009-03-17_18.05.09"}));
    EXPECT_EQ(history.GetSavedDocumentInfos().back()->GetStateChangeInstance()->GetUTCTimestamp(),
              plat::FileTimeFromUnixSeconds(1237309509));
    FILETIME last = 0;
    EXPECT_TRUE(history.GetLastDocumentSaveTime(last));
    EXPECT_EQ(last, plat::FileTimeFromUnixSeconds(1767520800)); // 2026-01-04T10:00:00Z
    EXPECT_TRUE(history.HasUnrecoveredDocuments());

    // The collection lists the records store by store in that order.
    CComPtr<ISavedDocumentCollection> collection;
    ASSERT_EQ(history.CreateSavedDocumentCollectionCOMObject(collection.Receive()), S_OK);
    std::vector<std::string> names;
    ULONG count = 0;
    ASSERT_EQ(collection->Count(&count), S_OK);
    for (ULONG i = 0; i < count; ++i) {
        CComPtr<ISavedDocument> document;
        ASSERT_EQ(collection->Item(i, document.Receive()), S_OK);
        BSTR name;
        ASSERT_EQ(document->get_Name(&name), S_OK);
        names.push_back(ToUtf8(name.Str()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));

    // The flag follows the files at the next refresh.
    fs::remove_all(Base() + "/2009-03-17_18.05.09");
    history.Refresh();
    EXPECT_FALSE(history.HasUnrecoveredDocuments());
}

TEST_F(DocumentStoreHistoryTest, ARecordWhoseCopyIsOutsideItsStoreIsDropped)
{
    Store("other", "2026-01-01T10:00:00", {{"theirs", "theirs.txt"}});
    fs::create_directories(root.Join("outside"));
    std::ofstream(root.Join("outside/secret")) << "x";
    fs::create_directories(Base() + "/mine");
    fs::create_symlink(root.Join("outside/secret"), Base() + "/mine/link.txt");
    Store("mine", "2026-01-02T10:00:00",
          {{"kept", "kept.txt"},
           {"absolute", root.Join("outside/secret")},
           {"climbing", "../other/theirs.txt"},
           {"dot-dot", ".."},
           {"linked", "link.txt"}});
    history.Refresh();
    const auto infos = history.GetSavedDocumentInfos();
    ASSERT_EQ(Names(infos), (std::vector<std::string>{"mine", "other"}));
    EXPECT_EQ(DocNames(*infos[0]), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(DocNames(*infos[1]), (std::vector<std::string>{"theirs"}));
}

TEST_F(DocumentStoreHistoryTest, TheStoreOfADocumentIsFoundByItsResolvedFolderExactly)
{
    const std::string mine = Store("Mine", "2026-01-02T10:00:00", {{"a", "a.txt"}});
    Store("other", "2026-01-01T10:00:00");
    fs::create_directories(root.Join("elsewhere"));
    history.Refresh();

    std::shared_ptr<const CDocumentStoreInfo> info;
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(DocumentAt(mine + "/a.txt").Get(), &info), S_OK);
    ASSERT_TRUE(info);
    EXPECT_EQ(Names({info}), std::vector<std::string>{"Mine"});
    info.reset();
    // The same folder through "..": found.
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(DocumentAt(Base() + "/other/../Mine/b.txt").Get(), &info), S_OK);
    // Names differ by case only: another folder (here one that does not exist).
    info.reset();
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(DocumentAt(Base() + "/mine/a.txt").Get(), &info),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(DocumentAt(root.Join("elsewhere/a.txt")).Get(), &info), S_FALSE);
    EXPECT_FALSE(info);
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(nullptr, &info), E_POINTER);
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(DocumentAt(mine + "/a.txt").Get(), nullptr), E_POINTER);
    // A newer store folder deleted since the refresh hides none of the older ones.
    fs::remove_all(Base() + "/Mine");
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(DocumentAt(Base() + "/other/b.txt").Get(), &info), S_OK);
    ASSERT_TRUE(info);
    EXPECT_EQ(Names({info}), std::vector<std::string>{"other"});
    info.reset();
    EXPECT_EQ(history.GetDocumentStoreInfoForDocument(DocumentAt(root.Join("elsewhere/a.txt")).Get(), &info), S_FALSE);
}

TEST_F(DocumentStoreHistoryTest, MarkingRecoveredRewritesOnlyTheListedStoreAndSurvivesARefresh)
{
    const std::string mine = Store("mine", "2026-01-02T10:00:00", {{"a", "a.txt"}, {"b", "b.txt"}});
    history.Refresh();
    EXPECT_TRUE(history.HasUnrecoveredDocuments());
    // A store planted after the refresh is not written to.
    const std::string late = Store("late", "2026-01-03T10:00:00", {{"c", "c.txt"}});
    const std::string lateBefore = Xml(late, "2026-01-03T10:00:00", {{"c", "c.txt"}});
    EXPECT_EQ(history.MarkDocumentRecovered(plat::Utf8ToUtf16(late + "/c.txt")), S_FALSE);
    EXPECT_EQ(history.MarkDocumentRecovered(plat::Utf8ToUtf16(mine + "/none.txt")), S_FALSE);
    EXPECT_EQ(history.MarkDocumentRecovered(plat::Utf8ToUtf16(mine + "/a.txt")), S_OK);

    history.Refresh();
    const auto infos = history.GetSavedDocumentInfos();
    ASSERT_EQ(Names(infos), (std::vector<std::string>{"late", "mine"}));
    const auto& records = infos[1]->GetInternalDocumentStore()->GetSavedDocumentList();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->GetStatus(), TEMP_DOCUMENT_RECOVERED);
    EXPECT_EQ(records[1]->GetStatus(), TEMP_DOCUMENT_NOT_RECOVERED);
    // The recorded time is kept by the rewrite.
    EXPECT_EQ(infos[1]->GetStateChangeInstance()->GetUTCTimestamp(), plat::FileTimeFromUnixSeconds(1767348000));
    std::ifstream in(late + "/info.xml", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), lateBefore);
}

TEST_F(DocumentStoreHistoryTest, ReadersKeepTheirSnapshotsWhileOthersRefresh)
{
    for (int i = 0; i < 4; ++i)
        Store("store" + std::to_string(i), "2026-01-0" + std::to_string(i + 1) + "T10:00:00", {{"d", "d.txt"}});
    history.Refresh();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) history.Refresh();
        });
    std::atomic<int> badReads{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                const auto infos = history.GetSavedDocumentInfos();
                std::size_t documents = 0;
                for (const auto& info : infos)
                    documents += info->GetInternalDocumentStore()->GetSavedDocumentList().size();
                FILETIME last = 0;
                if (infos.size() != 4 || documents != 4 || !history.GetLastDocumentSaveTime(last)) ++badReads;
            }
        });
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(badReads.load(), 0);
}

// Two restores from one store at once: each mark is a whole rewrite of the
// store's file, so without the marking lock one would write back the file read
// before the other's mark and drop it.
TEST_F(DocumentStoreHistoryTest, TwoThreadsMarkingOneStoreKeepBothMarks)
{
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const std::string folder = Store("both", "2026-01-02T10:00:00", {{"a", "a.txt"}, {"b", "b.txt"}});
        history.Refresh();
        std::atomic<int> ready{0};
        std::vector<std::thread> markers;
        for (const char* name : {"/a.txt", "/b.txt"})
            markers.emplace_back([&, path = plat::Utf8ToUtf16(folder + name)] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                EXPECT_EQ(history.MarkDocumentRecovered(path), S_OK);
            });
        for (auto& marker : markers) marker.join();

        history.Refresh();
        const auto infos = history.GetSavedDocumentInfos();
        ASSERT_EQ(infos.size(), 1u);
        for (const auto& record : infos[0]->GetInternalDocumentStore()->GetSavedDocumentList())
            EXPECT_EQ(record->GetStatus(), TEMP_DOCUMENT_RECOVERED);
        ASSERT_FALSE(history.HasUnrecoveredDocuments());
    }
}

} // namespace
