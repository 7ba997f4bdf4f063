#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <typeinfo>

#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/config/XmlParseException.h"
#include "zantorix/DocumentStoreXMLReader.h"
#include "zantorix/DocumentStoreXMLWriter.h"

namespace fs = std::filesystem;

namespace {

constexpr FILETIME kWhen = plat::FileTimeFromUnixSeconds(1237309509); // 2009-03-17T17:05:09Z
constexpr GUID kStoreId = MakeGuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
constexpr GUID kChangeId = MakeGuid("11111111-2222-3333-4444-555555555555");

std::unique_ptr<CInternalSavedDocument> Doc(const std::u16string& name, TEMP_DOCUMENT_STATUS status,
                                            CScript::ScriptLanguageEnum restoreLanguage)
{
    auto doc = std::make_unique<CInternalSavedDocument>();
    doc->SetDocName(name);
    doc->SetDocOriginalPath(u"/home/u/" + name);
    doc->SetDocTempPath(u"/store/" + name);
    doc->SetAppExeImageName(u"WINWORD.EXE");
    doc->SetAppPath(u"/opt/word");
    doc->SetStatus(status);
    doc->SetSaveScriptName(u"save");
    doc->SetRestoreScriptName(u"restore");
    doc->GetScript().SetRestoreScriptLang(restoreLanguage);
    return doc;
}

std::u16string Get(const CInternalSavedDocument& doc, void (CInternalSavedDocument::*get)(std::u16string&) const)
{
    std::u16string value;
    (doc.*get)(value);
    return value;
}

std::vector<std::u16string> Names(const CInternalDocumentStore& store)
{
    std::vector<std::u16string> names;
    for (const auto& doc : store.GetSavedDocumentList()) names.push_back(Get(*doc, &CInternalSavedDocument::GetDocName));
    return names;
}

class DocumentStoreXmlTest : public ::testing::Test {
protected:
    // Reads the file into a fresh store and a record stamped `kStamp`.
    void Read(const std::string& path)
    {
        readChange = std::make_unique<CStateChangeInstance>(&clock);
        readChange->SetStateChangeType(-7);
        readStore = std::make_unique<CInternalDocumentStore>(&clock);
        CDocumentStoreInfo info(readChange.get(), readStore.get());
        CDocumentStoreXMLReader(FromUtf8(path)).ReadDocumentStore(info);
    }
    CGuid ReadStoreId() const
    {
        CGuid id;
        EXPECT_EQ(readStore->GetGuid(id), S_OK);
        return id;
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedTimeZone zone{testsupport::kCentralEuropeTZ};
    plat::ManualClock clock;
    std::unique_ptr<CStateChangeInstance> readChange;
    std::unique_ptr<CInternalDocumentStore> readStore;
};

TEST_F(DocumentStoreXmlTest, EveryKindOfChangeAndEveryDocumentFieldReadsBack)
{
    const std::string path = root.Join("info.xml");
    for (const std::int32_t type : {1, 2, 4, 8, 16, 32, 256}) {
        CInternalDocumentStore store(kStoreId, &clock);
        store.AppendSavedDocument(Doc(u"A & B <c> \"d\" 'e'", TEMP_DOCUMENT_RECOVERED, CScript::JScript));
        store.AppendSavedDocument(Doc(u"plain", TEMP_DOCUMENT_NOT_RECOVERED, CScript::VBScript));
        store.AppendSavedDocument(Doc(u"no language", TEMP_DOCUMENT_NOT_RECOVERED, CScript::NoLanguage));
        CStateChangeInstance change(&clock);
        change.SetStateChangeType(type);
        change.SetUTCTimestamp(kWhen);
        change.SetId(kChangeId);
        CDocumentStoreXMLWriter(FromUtf8(path)).WriteDocumentStore(CDocumentStoreInfo(&change, &store));

        Read(path);
        EXPECT_EQ(readChange->GetStateChangeType(), type);
        EXPECT_EQ(readChange->GetUTCTimestamp(), kWhen);
        EXPECT_EQ(readChange->GetId(), kChangeId);
        EXPECT_EQ(ReadStoreId().Get(), kStoreId);
        const auto& written = store.GetSavedDocumentList();
        const auto& read = readStore->GetSavedDocumentList();
        ASSERT_EQ(read.size(), written.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            for (auto get : {&CInternalSavedDocument::GetDocName, &CInternalSavedDocument::GetDocOriginalPath,
                             &CInternalSavedDocument::GetDocTempPath, &CInternalSavedDocument::GetAppExeImageName,
                             &CInternalSavedDocument::GetAppPath, &CInternalSavedDocument::GetSaveScriptName,
                             &CInternalSavedDocument::GetRestoreScriptName})
                EXPECT_EQ(Get(*read[i], get), Get(*written[i], get));
            EXPECT_EQ(read[i]->GetStatus(), written[i]->GetStatus());
            EXPECT_EQ(read[i]->GetScript().GetRestoreScriptLang(), written[i]->GetScript().GetRestoreScriptLang());
        }
    }
}

TEST_F(DocumentStoreXmlTest, LayoutOfAStoreWithoutDocuments)
{
    CInternalDocumentStore store(kStoreId, &clock);
    CStateChangeInstance change(&clock);
    change.SetStateChangeType(STATE_CHANGE_SHUTDOWN);
    change.SetUTCTimestamp(kWhen);
    change.SetId(kChangeId);
    EXPECT_EQ(CDocumentStoreXMLWriter::Serialize(CDocumentStoreInfo(&change, &store)),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "\t<DocStore>\r\n"
              "\t\t<Guid>\r\n\t\t0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\t\t\r\n</Guid>\r\n"
              "\t\t<StateChange>\r\n"
              "\t\t\t<When>\r\n2009-03-17T17:05:09\t\t\t\r\n</When>\r\n"
              "\t\t\t<Type>\r\nShutdown\t\t\t\r\n</Type>\r\n"
              "\t\t\t<Guid>\r\n11111111-2222-3333-4444-555555555555\t\t\t\r\n</Guid>\r\n"
              "\t\t\r\n</StateChange>\r\n"
              "\t\t<Docs>\r\n\t\t\r\n</Docs>\r\n"
              "\t\r\n</DocStore>\r\n");
}

TEST_F(DocumentStoreXmlTest, UnnamedKindsAreLeftOutAndForbiddenCharactersReplaced)
{
    const std::string path = root.Join("info.xml");
    CInternalDocumentStore store(kStoreId, &clock);
    store.AppendSavedDocument(Doc(std::u16string(u"a\u0001b") + char16_t(0xD800) + std::u16string(u"c\0d", 3), TEMP_DOCUMENT_RECOVERED,
                                  CScript::NoLanguage));
    for (const std::int32_t type : {std::int32_t{STATE_CHANGE_LOGON}, std::int32_t{STATE_CHANGE_LOGOFF}, std::int32_t{STATE_CHANGE_NONE}, 0}) {
        CStateChangeInstance change(&clock);
        change.SetStateChangeType(type);
        const CDocumentStoreInfo info(&change, &store);
        EXPECT_EQ(CDocumentStoreXMLWriter::Serialize(info).find("<Type>"), std::string::npos) << type;
        CDocumentStoreXMLWriter(FromUtf8(path)).WriteDocumentStore(info);
        Read(path);
        EXPECT_EQ(readChange->GetStateChangeType(), -7);
    }
    EXPECT_EQ(Names(*readStore), (std::vector<std::u16string>{u"a\uFFFDb\uFFFDc\uFFFDd"}));
}

enum class Outcome { Read, Sanity, BadGuid, BadValue };

TEST_F(DocumentStoreXmlTest, MalformedFiles)
{
    struct Case {
        const char* file;
        Outcome outcome;
        std::vector<std::u16string> docs;
        const char* warning;
    };
    const Case cases[] = {
        {"bad-root.xml", Outcome::Sanity, {}, nullptr},
        {"bad-guid.xml", Outcome::BadGuid, {}, nullptr},
        {"bad-guid-braces.xml", Outcome::BadGuid, {}, nullptr},
        {"time-trailing-z.xml", Outcome::BadValue, {}, nullptr},
        {"time-month-13.xml", Outcome::BadValue, {}, nullptr},
        {"time-feb-29.xml", Outcome::BadValue, {}, nullptr},
        {"time-sign.xml", Outcome::BadValue, {}, nullptr},
        {"rec-yes.xml", Outcome::BadValue, {}, nullptr},
        {"duplicates.xml", Outcome::Read, {u"first", u"other"}, nullptr},
        {"truncated.xml", Outcome::Read, {u"one", u"two"}, "truncated.xml' is damaged at line 7"},
        {"empty.xml", Outcome::Read, {}, "empty.xml' is damaged at line 1"},
        {"invalid-utf8.xml", Outcome::Read, {}, "invalid-utf8.xml' is damaged at line 2"},
        {"entity-expansion.xml", Outcome::Read, {std::u16string(1000, u'a')}, nullptr},
        {"type-unknown.xml", Outcome::Read, {}, nullptr},
        {"full.xml", Outcome::Read, {u"A & B <c>"}, nullptr},
    };
    for (const Case& c : cases) {
        testsupport::ScopedLogCapture log;
        Outcome outcome = Outcome::Read;
        try {
            Read(std::string(ZANTORIX_CORPUS) + "/" + c.file);
        } catch (const CXmlParseException&) {
            outcome = Outcome::BadValue;
        } catch (const COSException& e) {
            EXPECT_EQ(e.GetCode(), HRESULT_FROM_WIN32(RPC_S_INVALID_STRING_UUID)) << c.file;
            outcome = Outcome::BadGuid;
        } catch (const CQuorlanException& e) {
            EXPECT_EQ(typeid(e), typeid(CQuorlanException)) << c.file;
            outcome = Outcome::Sanity;
        }
        EXPECT_EQ(outcome, c.outcome) << c.file;
        if (outcome != Outcome::Read) continue;
        EXPECT_EQ(Names(*readStore), c.docs) << c.file;
        if (c.warning) {
            EXPECT_TRUE(log->Contains(c.warning)) << c.file;
        }
    }

    // What the table's readable files hold beyond their names.
    Read(std::string(ZANTORIX_CORPUS) + "/duplicates.xml");
    EXPECT_EQ(ReadStoreId().Get(), kStoreId);
    EXPECT_EQ(readChange->GetStateChangeType(), STATE_CHANGE_FORCED_SHUTDOWN);
    EXPECT_EQ(readStore->GetSavedDocumentList()[0]->GetStatus(), TEMP_DOCUMENT_RECOVERED);
    Read(std::string(ZANTORIX_CORPUS) + "/type-unknown.xml");
    EXPECT_EQ(readChange->GetStateChangeType(), 0);
    Read(std::string(ZANTORIX_CORPUS) + "/full.xml");
    EXPECT_EQ(readChange->GetStateChangeType(), STATE_CHANGE_SHUTDOWN);
    EXPECT_EQ(readChange->GetUTCTimestamp(), kWhen);
    EXPECT_EQ(readStore->GetSavedDocumentList()[0]->GetScript().GetRestoreScriptLang(), CScript::JScript);
}

TEST_F(DocumentStoreXmlTest, OversizedOrLinkedFileIsRefused)
{
    const std::string big = root.Join("big.xml");
    std::ofstream(big) << "<DocStore>" << std::string(CDocumentStoreXMLReader::kMaxInfoFileBytes, ' ') << "</DocStore>";
    const std::string link = root.Join("link.xml");
    fs::create_symlink(std::string(ZANTORIX_CORPUS) + "/full.xml", link);
    const std::pair<std::string, DWORD> cases[] = {
        {big, ERROR_FILE_TOO_LARGE}, {link, ERROR_ACCESS_DENIED}, {root.Join("none.xml"), ERROR_FILE_NOT_FOUND}};
    for (const auto& [path, code] : cases) {
        try {
            Read(path);
            ADD_FAILURE() << path;
        } catch (const COSException& e) {
            EXPECT_EQ(static_cast<DWORD>(e.GetCode()), code) << path;
        }
    }
}

TEST_F(DocumentStoreXmlTest, FileWithoutStateChangeIsDatedByItsFolder)
{
    const std::string body = "<DocStore><Docs/></DocStore>";
    // Local time in Central Europe: 01:30 CET is 00:30 UTC; 12:00 CEST 10:00 UTC.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"2026-01-10_01.30.00", 1768005000},
        {"2026-07-01_12.00.00(2)", 1782900000},
    };
    for (const auto& [folder, utc] : cases) {
        fs::create_directories(root.Join(folder));
        std::ofstream(root.Join(folder + "/info.xml")) << body;
        Read(root.Join(folder + "/info.xml"));
        EXPECT_EQ(readChange->GetUTCTimestamp(), plat::FileTimeFromUnixSeconds(utc)) << folder;
    }
    fs::create_directories(root.Join("not-a-date"));
    std::ofstream(root.Join("not-a-date/info.xml")) << body;
    Read(root.Join("not-a-date/info.xml"));
    EXPECT_EQ(readChange->GetUTCTimestamp(), clock.Now());
}

} // namespace
