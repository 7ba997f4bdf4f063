#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/files/testsupport/HostileFiles.h"
#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/XmlConfigParseState.h"
#include "kestrovaqx/config/XmlConfigProvider.h"
#include "kestrovaqx/config/XmlParseException.h"

using testsupport::ScopedLogCapture;

namespace {

// A valid configuration that tells which file it came from by its trace id.
std::string Valid(int id)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ClientConfiguration>\r\n<TraceLogging>\r\n\t<ID>" +
           std::to_string(id) + "</ID>\r\n</TraceLogging>\r\n</ClientConfiguration>\r\n";
}
const std::string kBroken = "<ClientConfiguration><TraceLogging></ClientConfiguration>";
const std::string kBadValue = "<ClientConfiguration><Monitoring><Enabled>yes</Enabled></Monitoring></ClientConfiguration>";

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class XmlConfigProviderTest : public ::testing::Test {
protected:
    XmlConfigProviderTest() { std::filesystem::create_directories(m_folder); }

    void Put(const std::string& name, const std::string& bytes) { WriteFile(m_folder + "/" + name, bytes); }
    std::u16string Folder() const { return FromUtf8(m_folder); }
    std::u16string PathOf(const std::string& name) const { return FromUtf8(m_folder + "/" + name); }

    std::unique_ptr<CClientConfig> Create()
    {
        CXmlConfigProvider provider;
        provider.SetFolder(Folder());
        return provider.CreateConfig();
    }

    std::vector<std::u16string> List()
    {
        std::vector<std::u16string> names;
        CXmlConfigProvider::ListConfigFiles(Folder(), &names);
        return names;
    }

    testsupport::ScopedStateRoot m_root;
    std::string m_folder = m_root.Join("Config");
};

} // namespace

TEST(XmlConfigProvider, ConfigFileNumbers)
{
    struct Case {
        const char16_t* name;
        bool usable;
        std::int32_t number;
    };
    const Case cases[] = {
        {u"config.xml", true, -1},      {u"CONFIG.XML", true, -1},       {u"config3.xml", true, 3},
        {u"CONFIG3.XML", true, 3},      {u"Config12.Xml", true, 12},     {u"config0.xml", true, 0},
        {u"config-2.xml", true, -2},    {u"config+4.xml", true, 4},      {u"config02.xml", false, 0},
        {u"config00.xml", false, 0},    {u"configA.xml", false, 0},      {u"config1.txt", false, 0},
        {u"config1.xml.bak", false, 0}, {u"config1.xmlx", false, 0},     {u"config", false, 0},
        {u"config.", false, 0},         {u"config1", false, 0},          {u"xconfig1.xml", false, 0},
        {u"config-.xml", false, 0},     {u"config1a.xml", false, 0},
        {u"config99999999999.xml", true, INT32_MAX},
        {u"config-99999999999.xml", true, INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.name));
        std::int32_t number = 12345;
        EXPECT_EQ(CXmlConfigProvider::GetConfigFileNumber(c.name, number), c.usable);
        if (c.usable) {
            EXPECT_EQ(number, c.number);
        }
    }
}

TEST_F(XmlConfigProviderTest, ListsUsableFilesInReadingOrder)
{
    for (const char* name : {"config1.xml", "config10.xml", "config9.xml", "config0.xml", "config-2.xml", "config-1.xml",
                             "config.xml", "CONFIG9.XML", "config02.xml", "configA.xml", "config1.txt", "other.xml"}) {
        Put(name, Valid(1));
    }
    std::filesystem::create_directory(m_folder + "/config7.xml"); // a folder is no file
    const std::vector<std::u16string> expected = {u"config.xml",   u"config-1.xml", u"config-2.xml", u"config10.xml",
                                                  u"CONFIG9.XML",  u"config9.xml",  u"config1.xml",  u"config0.xml"};
    EXPECT_EQ(List(), expected);

    std::vector<std::u16string> none;
    CXmlConfigProvider::ListConfigFiles(FromUtf8(m_root.Join("missing")), &none);
    EXPECT_TRUE(none.empty());
}

TEST_F(XmlConfigProviderTest, ListingFailures)
{
    try {
        CXmlConfigProvider::ListConfigFiles(Folder(), nullptr);
        ADD_FAILURE();
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(e.GetErrorText(), u"Null argument pFiles passed to ListConfigFiles");
    }
    // 260 characters with the separator and the pattern are accepted, one more is not.
    std::vector<std::u16string> names;
    const std::u16string longest = u"/" + std::u16string(260 - 1 - 11 - 1, u'a');
    EXPECT_NO_THROW(CXmlConfigProvider::ListConfigFiles(longest, &names));
    try {
        CXmlConfigProvider::ListConfigFiles(longest + u"a", &names);
        ADD_FAILURE();
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(e.GetErrorText(), u"Could not construct search path");
    }
}

TEST_F(XmlConfigProviderTest, FolderTable)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        int expectedId; // 0: fails with "Could not read configuration file(s)"; -1: stops with the value error
    };
    const Case cases[] = {
        {"the higher number wins", {{"config1.xml", Valid(1)}, {"config2.xml", Valid(2)}}, 2},
        {"config.xml comes first", {{"config.xml", Valid(10)}, {"config5.xml", Valid(5)}}, 10},
        {"a broken file falls back", {{"config2.xml", kBroken}, {"config1.xml", Valid(1)}}, 1},
        {"a truncated file falls back", {{"config2.xml", Valid(2).substr(0, 80)}, {"config1.xml", Valid(1)}}, 1},
        {"a structural error falls back",
         {{"config2.xml", "<Configuration/>"}, {"config1.xml", Valid(1)}}, 1},
        {"a bad value stops", {{"config3.xml", kBadValue}, {"config1.xml", Valid(1)}}, -1},
        {"names in capitals are read; others ignored",
         {{"CONFIG3.XML", Valid(3)}, {"config02.xml", Valid(20)}, {"configA.xml", Valid(30)}, {"config1.txt", Valid(40)}},
         3},
        {"only broken files", {{"config1.xml", kBroken}, {"config.xml", ""}}, 0},
        {"an empty folder", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        for (const auto& [name, bytes] : c.files) Put(name, bytes);
        ScopedLogCapture log;
        if (c.expectedId > 0) {
            const auto config = Create();
            ASSERT_TRUE(config && config->TraceLog);
            EXPECT_EQ(config->TraceLog->GetId(), c.expectedId);
        } else if (c.expectedId < 0) {
            EXPECT_THROW(Create(), CXmlParseException);
            EXPECT_TRUE(log->Contains("Error parsing configuration file"));
        } else {
            try {
                Create();
                ADD_FAILURE();
            } catch (const CClientConfigException& e) {
                EXPECT_EQ(e.GetErrorText(), u"Could not read configuration file(s)");
            }
        }
    }
}

TEST_F(XmlConfigProviderTest, ABrokenFileIsLoggedBeforeTheNextIsTried)
{
    Put("config2.xml", "<ClientConfiguration>\n<TraceLogging>\n</ClientConfiguration>");
    Put("config1.xml", Valid(1));
    ScopedLogCapture log;
    ASSERT_EQ(Create()->TraceLog->GetId(), 1);
    const std::string path = m_folder + "/config2.xml";
    bool parseError = false, skipped = false;
    for (const auto& line : log->Lines()) {
        // The file's text stays in the one line: the error's line breaks are escaped.
        if (line.level == "ERROR" && line.message.find("Error parsing configuration file: Parse error at line 3:\\n") == 0)
            parseError = true;
        if (line.level == "INFO" && line.message == "Could not load config file " + path) skipped = true;
    }
    EXPECT_TRUE(parseError);
    EXPECT_TRUE(skipped);
}

TEST_F(XmlConfigProviderTest, HostileFileIsRefusedNamingItsPathAndTheNextIsRead)
{
    const plat::testing::HostileFiles bait;
    Put("config1.xml", Valid(1));
    const std::string path = m_folder + "/config2.xml";
    for (const plat::testing::Hostile hostileKind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(hostileKind));
        bait.Put(path, hostileKind, CXmlConfigParseState::kMaxDocumentBytes);
        ScopedLogCapture log;
        // Refused by the read itself, whatever a listing made of it before.
        try {
            CXmlConfigProvider::ParseConfigFile(PathOf("config2.xml"));
            ADD_FAILURE() << "no exception";
        } catch (const CClientConfigException& e) {
            const std::string text = ToUtf8(e.GetErrorText());
            EXPECT_EQ(text.rfind("Could not open config file " + path + ": it is ", 0), 0u) << text;
            const std::string why = plat::testing::RefusalOf(hostileKind) == ERROR_FILE_TOO_LARGE
                                        ? "larger than its limit of 16777216 bytes"
                                        : "(error 5)";
            EXPECT_NE(text.find(why), std::string::npos) << text;
        }
        // A listing leaves out what is not a regular file, saying so; the next file is read.
        const bool listed = hostileKind == plat::testing::Hostile::OverCap;
        const std::vector<std::u16string> expected =
            listed ? std::vector<std::u16string>{u"config2.xml", u"config1.xml"} : std::vector<std::u16string>{u"config1.xml"};
        EXPECT_EQ(List(), expected);
        EXPECT_EQ(log->Contains("Ignoring " + path + ": it is "), !listed);
        EXPECT_EQ(Create()->TraceLog->GetId(), 1);
        EXPECT_TRUE(bait.StillThere(path, hostileKind, CXmlConfigParseState::kMaxDocumentBytes));
        EXPECT_TRUE(bait.OutsideUntouched());
    }
}

// Settings the service obeys: a file another user owns is refused, named with
// the reason, and the next file is read. ServerConfig.xml is read the same way.
TEST_F(XmlConfigProviderTest, AFileOfAnotherUserIsRefusedAndTheNextIsRead)
{
    Put("config1.xml", Valid(1));
    for (const char* name : {"config2.xml", "ServerConfig.xml"}) {
        SCOPED_TRACE(name);
        const std::string path = m_folder + "/" + name;
        Put(name, Valid(2));
        if (!plat::testing::HostileFiles::GiveToAnotherUser(path)) GTEST_SKIP() << "needs root to give a file away";
        try {
            CXmlConfigProvider::ParseConfigFile(PathOf(name));
            ADD_FAILURE() << "no exception";
        } catch (const CClientConfigException& e) {
            const std::string text = ToUtf8(e.GetErrorText());
            EXPECT_EQ(text, "Could not open config file " + path +
                                ": it is not owned by root or by the service's user (error 5)");
        }
        ScopedLogCapture log;
        EXPECT_EQ(List(), std::vector<std::u16string>{u"config1.xml"});
        // (ServerConfig.xml is no numbered file: it is never listed.)
        EXPECT_EQ(log->Contains("Ignoring " + path + ": it is not owned by root"), std::string(name) == "config2.xml");
        EXPECT_EQ(Create()->TraceLog->GetId(), 1);
        std::filesystem::remove(path);
    }
}

TEST_F(XmlConfigProviderTest, AnElementTextOverItsCapSkipsTheFile)
{
    Put("config1.xml", Valid(1));
    std::string document = "<ClientConfiguration><Scripts><Script Name=\"s\">";
    document.append(CXmlConfigParseState::kMaxElementTextBytes + 1, 's');
    document += "</Script></Scripts></ClientConfiguration>";
    Put("config2.xml", document);
    ScopedLogCapture log;
    EXPECT_EQ(Create()->TraceLog->GetId(), 1);
    EXPECT_TRUE(log->Contains("Error parsing configuration file: The text of an element at line 1 is longer than its "
                              "limit of 4194304 bytes"));
}

TEST_F(XmlConfigProviderTest, ParseConfigFileFailures)
{
    Put("truncated.xml", Valid(1).substr(0, Valid(1).size() - 10));
    Put("no-scheme.xml",
        "<ClientConfiguration><Brindle><ScheduleTasks><ScheduleTask><Action><SetScheme><SchemeName>Gone</SchemeName>"
        "</SetScheme></Action></ScheduleTask></ScheduleTasks></Brindle></ClientConfiguration>");
    struct Case {
        std::u16string path;
        std::string message; // the start of the exception's text
    };
    const Case cases[] = {
        {u"", "Configuration file name is missing"},
        {PathOf("missing.xml"), "Could not open config file"},
        {Folder(), "Could not open config file " + ToUtf8(Folder()) + ": it is not a regular file (error 5)"},
        {PathOf("truncated.xml"), "Parse error at line 6:\n"},
        {PathOf("no-scheme.xml"), "Task 0 references a scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ScopedLogCapture log;
        try {
            CXmlConfigProvider::ParseConfigFile(c.path);
            ADD_FAILURE();
        } catch (const CClientConfigException& e) {
            EXPECT_EQ(ToUtf8(e.GetErrorText()).rfind(c.message, 0), 0u) << ToUtf8(e.GetErrorText());
        }
    }
}

TEST(XmlConfigProvider, FolderAndBaseBehaviour)
{
    CXmlConfigProvider provider;
    EXPECT_EQ(provider.GetFolder(), u".");
    CClientConfig config;
    try {
        provider.GetConfig(&config);
        ADD_FAILURE();
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(e.GetErrorText(), u"Not implemented");
    }
    provider.SetFolder(u"");
    try {
        provider.CreateConfig();
        ADD_FAILURE();
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(e.GetErrorText(), u"Could not list configuration files");
    }
}
