#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/config/XmlConfigParseState.h"
#include "kestrovaqx/config/XmlConfigProvider.h"
#include "kestrovaqx/config/XmlConfigWriter.h"

using testsupport::ScopedLogCapture;
using App = CProtectedAppSettings;
using Task = ProfileTaskSettings;

namespace {

FILETIME At(int hour, int minute, int second = 0)
{
    FILETIME ft = 0;
    TimeOfDayToFileTime(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                        static_cast<std::uint8_t>(second), ft);
    return ft;
}

// Every section, every value kind, and the texts that need escaping.
CClientConfig RichConfig()
{
    CClientConfig config;

    CTraceLogSettings& trace = config.TraceLog.emplace(7);
    trace.SetLevel(3);
    trace.SetLogSizeLimit(1500); // not whole kilobytes
    trace.SetLogCountLimit(4);

    CMonitorSettings& monitor = config.Monitoring.emplace(-3);
    monitor.SetEnabled(true);
    monitor.SetCollectUserActivityData(true);
    monitor.SetHourlyDetail(true);
    monitor.SetSendDataToServer(false);
    monitor.SetSendDataTime(At(7, 5));
    monitor.SetMaxSendDataOffset(120);

    CProfileSettings& profile = config.Profile.emplace(42);
    profile.SetEnabled(true);
    profile.SetAllowCustomScheme(true);
    profile.SetDescription(u" Nights & <weekends>\r\nsecond line ");
    CQuorlanPowerScheme office;
    office.Id = 5;
    office.Name = u"Office \"A\"";
    office.Guid = *CSchemeGuid::FromString(u"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    office.PluggedIn.MonitorsOffAfter = 600;
    office.PluggedIn.DisksOffAfter = 30; // less than a minute
    office.PluggedIn.HibernateAfter = 3600;
    office.PluggedIn.USBSelectiveSuspend = 1;
    office.PluggedIn.HybridSleep = 0;
    office.PluggedIn.PowerButtonAction = 3;
    office.PluggedIn.SleepButtonAction = 1;
    office.PluggedIn.StartMenuPowerButton = 2;
    office.PluggedIn.LidCloseAction = 0;
    office.PluggedIn.WirelessAdapter = 3;
    office.PluggedIn.PCIPowerManagement = 2;
    office.PluggedIn.SearchIndexing = 1;
    office.PluggedIn.WhenSharingMedia = 2;
    office.PluggedIn.MinimumProcessorState = 5;
    office.PluggedIn.MaximumProcessorState = 100;
    office.Batteries.StandbyAfter = 90;
    office.SleepTimer.Enabled = 0;
    office.SleepTimer.Message = u"Sleeping in 1' & 'that's it'";
    CQuorlanPowerScheme night;
    night.Id = 9;
    night.Name = u"Night";
    profile.SetSchemes({office, night});

    Task toOffice;
    toOffice.Kind = Task::SetScheme;
    toOffice.SchemeId = 5;
    toOffice.TimeOfDay = At(7, 5);
    toOffice.DaysOfWeek = Task::Friday | Task::Monday;
    toOffice.UseCustomSchemeIfAllowed = 1;
    Task hibernate;
    hibernate.Kind = Task::SetPowerState;
    hibernate.TimeOfDay = At(22, 30);
    hibernate.DaysOfWeek = Task::Sunday | Task::Saturday;
    hibernate.PowerState = 2;
    hibernate.AllowUserSkip = 1;
    hibernate.AllowUserDelay = 1;
    hibernate.MaxDelayHours = 2;
    hibernate.WakeClientForChange = Task::DoNotWakeForChange;
    hibernate.Message = u"Save your work & go";
    hibernate.MessageDisplayMinutes = 5;
    profile.SetTasks({toOffice, hibernate});

    CAppProtSettings& protection = config.AppProtection.emplace();
    protection.SetId(3);
    protection.SetEnabled(true);
    App editor;
    editor.SetName(u"Editor\t<pro>\n");
    editor.SetProtectionAction(u"RunScript");
    editor.SetSaveScript(u"save.js");
    editor.SetSaveScriptLanguage(u"JavaScript");
    editor.SetRestoreScript(u"restore.vbs");
    editor.SetRestoreScriptLanguage(u"VisualBasic");
    editor.SetNetworkOrLocal(u"Local");
    editor.SetProtectedTransitions(App::Shutdown | App::Hibernate);
    editor.SetReportProtectionEvents(u"True");
    editor.AddExecutableImage(u"winword.exe");
    editor.AddExecutableImage(u"excel.exe");
    editor.AddWindowTitle(u"*doc*");
    protection.AddApplication(editor);
    App backup;
    backup.SetName(u"Backup");
    backup.SetProtectionAction(u"StopTransition");
    backup.SetSaveScript(u"never-written.js"); // only RunScript writes script names
    protection.AddApplication(backup);

    CWakeUpSettings& wake = config.WakeUp.emplace();
    wake.WakeByKeyboard = WakeUpChoice::Enable;
    wake.WakeByMouse = WakeUpChoice::Disable;
    wake.SetNIC2 = WakeUpChoice::Enable;
    wake.SetNIC3 = WakeUpChoice::Disable;

    config.SetScript(u"save.js", u"var a = 1;\r\nif (a < 2 && a > 0) {}\r\n");
    config.SetScript(u"restore.vbs", u"\nMsgBox \"x\"");
    return config;
}

std::u16string Write(const CClientConfig& config, std::int32_t encoding = CXmlConfigWriter::Utf8)
{
    std::basic_ostringstream<char16_t> out;
    CXmlConfigWriter().WriteConfig(config, encoding, out);
    return std::move(out).str();
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class XmlConfigWriterTest : public ::testing::Test {
protected:
    std::string FilePath() const { return m_root.Join("ServerConfig.xml"); }
    std::u16string FilePath16() const { return FromUtf8(FilePath()); }
    std::size_t FilesInFolder() const
    {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(m_root.Path()),
                                                      std::filesystem::directory_iterator()));
    }

    testsupport::ScopedStateRoot m_root;
};

} // namespace

TEST_F(XmlConfigWriterTest, RichSnapshotMatchesTheGoldenFileByte_for_byte)
{
    CXmlConfigWriter().WriteConfigFile(RichConfig(), FilePath16());
    const std::string written = ReadBytes(FilePath());
    const std::string golden = ReadBytes(std::string(KQX_CONFIG_TESTDATA) + "/rich-config.xml");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(written, golden);
    // No byte-order mark, and the file is the owner's alone.
    EXPECT_EQ(written.rfind("<?xml", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XmlConfigWriterTest, WhatIsWrittenReadsBackAsItWas)
{
    const CClientConfig original = RichConfig();
    CXmlConfigWriter().WriteConfigFile(original, FilePath16());
    const std::unique_ptr<CClientConfig> read = CXmlConfigProvider::ParseConfigFile(FilePath16());
    ASSERT_TRUE(read);

    // Writing what was read gives the same document: nothing written was lost or
    // changed on the way (scheme ids are renumbered by name, and the names agree).
    EXPECT_EQ(Write(*read), Write(original));

    // The texts that only survive through their escapes.
    EXPECT_EQ(read->Profile->GetDescription(), original.Profile->GetDescription());
    EXPECT_EQ(read->Profile->GetSchemes().at(0).Name, u"Office \"A\"");
    EXPECT_EQ(read->Profile->GetSchemes().at(0).SleepTimer.Message, u"Sleeping in 1' & 'that's it'");
    EXPECT_EQ(read->AppProtection->GetApplications().at(0).GetAppFriendlyName(), u"Editor\t<pro>\n");
    EXPECT_EQ(read->Scripts, original.Scripts);
    // A part of a minute counts as a whole one rather than as "never".
    EXPECT_EQ(read->Profile->GetSchemes().at(0).PluggedIn.DisksOffAfter, 60);
    EXPECT_EQ(read->Profile->GetSchemes().at(0).Batteries.StandbyAfter, 120);
    EXPECT_EQ(read->TraceLog->GetLogSizeLimit(), 2048);
    // The task still finds its scheme under the new numbering.
    CQuorlanPowerScheme scheme;
    ASSERT_TRUE(read->Profile->FindScheme(read->Profile->GetTasks().at(0).SchemeId, scheme));
    EXPECT_EQ(scheme.Name, u"Office \"A\"");
    EXPECT_EQ(read->Profile->GetTasks().at(1).WakeClientForChange, Task::DoNotWakeForChange);
}

TEST_F(XmlConfigWriterTest, ASectionThatCannotBeWrittenLeavesThePreviousFile)
{
    struct Case {
        const char* name;
        void (*spoil)(CClientConfig&);
        const char* message;
    };
    const Case cases[] = {
        {"trace level", [](CClientConfig& c) { c.TraceLog->SetLevel(4); }, "Unexpected trace level of 4."},
        {"scheme id",
         [](CClientConfig& c) {
             auto tasks = c.Profile->GetTasks();
             tasks[0].SchemeId = 77;
             c.Profile->SetTasks(tasks);
         },
         "No scheme exists with an ID of 77"},
        {"power state",
         [](CClientConfig& c) {
             auto tasks = c.Profile->GetTasks();
             tasks[1].PowerState = 5;
             c.Profile->SetTasks(tasks);
         },
         "Unrecognized brindle state of 5"},
        {"task kind",
         [](CClientConfig& c) {
             auto tasks = c.Profile->GetTasks();
             tasks[1].Kind = 2;
             c.Profile->SetTasks(tasks);
         },
         "Unrecognized brindle type of 2"},
    };
    CXmlConfigWriter().WriteConfigFile(RichConfig(), FilePath16());
    const std::string before = ReadBytes(FilePath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CClientConfig spoiled = RichConfig();
        c.spoil(spoiled);
        ScopedLogCapture log;
        EXPECT_THROW(CXmlConfigWriter().WriteConfigFile(spoiled, FilePath16()), CQuorlanException);
        EXPECT_TRUE(log->Contains(c.message));
        EXPECT_EQ(ReadBytes(FilePath()), before);
        EXPECT_EQ(FilesInFolder(), 1u); // no temporary file left behind
    }
}

TEST_F(XmlConfigWriterTest, AFileThatCannotBeWrittenRaises)
{
    const std::u16string path = FromUtf8(m_root.Join("missing-folder/ServerConfig.xml"));
    ScopedLogCapture log;
    EXPECT_THROW(CXmlConfigWriter().WriteConfigFile(RichConfig(), path), COSException);
}

TEST(XmlConfigWriter, EmptySnapshotAndDeclarations)
{
    const CClientConfig empty;
    EXPECT_EQ(Write(empty), u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ClientConfiguration>\n</ClientConfiguration>\n");
    EXPECT_EQ(Write(empty, CXmlConfigWriter::Utf16).substr(0, 39), u"<?xml version=\"1.0\" encoding=\"utf-16\"?>");

    ScopedLogCapture log;
    std::basic_ostringstream<char16_t> out;
    EXPECT_THROW(CXmlConfigWriter().WriteConfig(empty, 2, out), CQuorlanException);
    EXPECT_TRUE(log->Contains("Unrecognized encoding of value of 2"));
    EXPECT_TRUE(out.str().empty());
}

TEST(XmlConfigWriter, TimeoutsAndSizesRoundUpToWholeUnits)
{
    struct Case {
        std::int32_t value;
        const char16_t* minutes;
        const char16_t* kilobytes;
    };
    const Case cases[] = {{0, u"0", u"0"}, {1, u"1", u"1"}, {59, u"1", u"1"}, {60, u"1", u"1"},
                          {61, u"2", u"1"}, {1024, u"18", u"1"}, {1025, u"18", u"2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CClientConfig config;
        config.TraceLog.emplace().SetLogSizeLimit(c.value);
        CQuorlanPowerScheme scheme;
        scheme.Name = u"S";
        scheme.PluggedIn.MonitorsOffAfter = c.value;
        config.Profile.emplace().SetSchemes({scheme});
        const std::u16string text = Write(config);
        EXPECT_NE(text.find(u"\t<MonitorsOffAfter>" + std::u16string(c.minutes) + u"</MonitorsOffAfter>\n"),
                  std::u16string::npos);
        EXPECT_NE(text.find(u"\t<LogSizeLimitKb>" + std::u16string(c.kilobytes) + u"</LogSizeLimitKb>\n"),
                  std::u16string::npos);
    }
}

TEST(XmlConfigWriter, CharactersXmlForbidsStillGiveADocumentThatReads)
{
    CClientConfig config;
    config.Profile.emplace().SetDescription(std::u16string(u"a\x01") + char16_t(0xD800) + u"b");
    config.SetScript(std::u16string(u"n\x02"), u"x\x1fy");
    const std::u16string text = Write(config);
    CClientConfig read;
    CXmlConfigParseState(read).Parse(std::u16string_view(text));
    EXPECT_EQ(read.Profile->GetDescription(), u"a\xFFFD\xFFFD" u"b");
    EXPECT_EQ(read.Scripts.at(u"n\xFFFD"), u"x\xFFFDy");
}
