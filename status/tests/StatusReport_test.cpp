// The report against a fake IClientStatus in this process's class table: each
// case compares the whole text with its golden text.
#include "status/StatusReport.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "status/testsupport/FakeClientStatus.h"

namespace {

using namespace statustest;

// The typical answers' report (TypicalAnswers, English (United States)).
constexpr const char16_t* kTypical =
    u"Connection Info:\r\n"
    u"\tClient is connected to server\r\n"
    u"\tServer name is 'mgmt.example'\r\n"
    u"\tServer port is '4433'\r\n"
    u"\tClient Id is '{6F1C2A4B-93D0-4E55-8A7B-2C4D6E8F0A1B}'\r\n"
    u"\tServer Id is 'SRV-0042'\r\n"
    u"\r\n"
    u"Client Identity Info:\r\n"
    u"\tClient name is 'OFFICE-PC-17'\r\n"
    u"\tClient description is 'Reception desk'\r\n"
    u"\tClient IP address is '192.0.2.17'\r\n"
    u"\tClient platform is 'Debian GNU/Linux 12'\r\n"
    u"\tClient OS version is '6.01.7601'\r\n"
    u"\tClient processor is 'x86 Family 6 Model 154 GenuineIntel ~2400 Mhz'\r\n"
    u"\tClient BIOS is '1.4.2, 03/15/24'\r\n"
    u"\tClient memory is '16318436Kb'\r\n"
    u"\tLogged in user is 'alice'\r\n"
    u"\r\n"
    u"Brindle:\r\n"
    u"\tBrindle is enabled\r\n"
    u"\tBrindle Id is '0x0000002a'\r\n"
    u"\r\n"
    u"Power monitoring:\r\n"
    u"\tMonitor is  enabled\r\n"
    u"\tMonitor Settings Id is '0x00000031'\r\n"
    u"\tClient sends logs to server at '1:01 AM'\r\n"
    u"\tClient does archive detailed data locally\r\n"
    u"\tClient does accumulate user activity details daily\r\n"
    u"\tClient accumulates system state data on daily basis\r\n"
    u"\r\n"
    u"Trace Log:\r\n"
    u"\tTrace Log Settings Id is '0x00000007'\r\n"
    u"\tLog level is '3'\r\n"
    u"\tMax log file size is '1024' Kbytes\r\n"
    u"\tMax number of log file is '5'\r\n"
    u"\r\n"
    u"Application Protection:\r\n"
    u"\tApp Protection is  enabled\r\n"
    u"\tApp Protection Settings Id is '0x00000012'\r\n"
    u"\r\n"
    u"WOL Proxy: No.\r\n"
    u"\r\n";

const std::vector<std::string> kAllCalls = {"GetConnectionInfo", "GetClientInfo",       "GetClientStatus",
                                            "GetMonitorSettings", "GetTraceLogSettings", "GetAppProtInfo",
                                            "IsWOLProxy"};

// The golden text with parts replaced, each part required to be there once.
std::u16string Golden(std::initializer_list<std::pair<std::u16string, std::u16string>> edits)
{
    std::u16string text = kTypical;
    for (const auto& [from, to] : edits) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::u16string::npos) << plat::Utf16ToUtf8(from);
        if (at == std::u16string::npos) continue;
        EXPECT_EQ(text.find(from, at + 1), std::u16string::npos) << plat::Utf16ToUtf8(from);
        text.replace(at, from.size(), to);
    }
    return text;
}

// Readable on failure: the texts as UTF-8 with visible line ends.
std::string Shown(const std::u16string& text)
{
    std::string out;
    for (char c : plat::Utf16ToUtf8(text)) {
        if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out.push_back(c);
    }
    return out;
}

class StatusReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCultureHelper::ResetInstanceForTesting([] { return CWindowsLocaleTag::GetEnglishUSTag(); });
        CCultureHelper::InitInstance();
    }
    void TearDown() override
    {
        plat::ComClearInjectedFailures();
        CCultureHelper::ResetInstanceForTesting();
    }

    // The report of the answers; the calls made are left in m_calls.
    std::u16string Report(const FakeStatusAnswers& answers)
    {
        FakeClientStatusClass fake(answers);
        EXPECT_TRUE(fake.Registered());
        const std::u16string text = CStatusReport().Build();
        m_calls = fake.Calls();
        // Each report leaves its apartment and releases its object.
        EXPECT_EQ(plat::ApartmentEntryCount(), 0u);
        EXPECT_EQ(fake.LiveObjects(), 0);
        return text;
    }

    testsupport::ScopedStateRoot m_root;
    std::vector<std::string> m_calls;
};

TEST_F(StatusReportTest, AConnectedClientHasNeitherLastConnectedNorAttemptingLines)
{
    EXPECT_EQ(Shown(Report(TypicalAnswers())), Shown(kTypical));
    EXPECT_EQ(m_calls, kAllCalls);
}

TEST_F(StatusReportTest, ValuesOfTheRecordsGiveTheirLines)
{
    const struct {
        const char* name;
        std::function<void(FakeStatusAnswers&)> change;
        std::u16string golden;
    } cases[] = {
        {"never connected",
         [](FakeStatusAnswers& a) { a.connection.connected = 0; },
         Golden({{u"\tClient is connected to server\r\n",
                  u"\tClient is NOT connected to server\r\n"
                  u"\tClient has not connected to server since it started.\r\n"
                  u"\tAttempting to connect to server every '5' min(s)\r\n"}})},
        {"no server id, no user",
         [](FakeStatusAnswers& a) {
             a.connection.serverId.clear();
             a.client.Set(PlatformDescription::UserName, u"");
         },
         Golden({{u"\tServer Id is 'SRV-0042'\r\n", u"\tServer Id is NOT set\r\n"},
                 {u"\tLogged in user is 'alice'\r\n", u"\tNo user logged in\r\n"}})},
        {"a text ends at its first NUL",
         [](FakeStatusAnswers& a) { a.connection.host = std::u16string(u"mgmt.example\0evil.example", 25); },
         Golden({})},
        {"no profile received: id -1, not enforced",
         [](FakeStatusAnswers& a) {
             a.status.profileId = -1;
             a.status.profileEnforced = 0;
         },
         Golden({{u"\tBrindle is enabled\r\n\tBrindle Id is '0x0000002a'\r\n",
                  u"\tBrindle is NOT enabled\r\n"
                  u"\tClient will NOT enforce power management policy!\r\n"
                  u"\tBrindle Id is '0xffffffff'\r\n"}})},
        {"profile id 0 with an error",
         [](FakeStatusAnswers& a) {
             a.status.profileId = 0;
             a.status.profileError = -3;
         },
         Golden({{u"\tBrindle Id is '0x0000002a'\r\n",
                  u"\tNo Brindle has been received from server\r\n\tBrindle error code is '-3'\r\n"}})},
        {"monitoring off, no settings, nothing sent, hourly",
         [](FakeStatusAnswers& a) {
             a.status.monitorEnabled = 0;
             a.status.monitorId = 0;
             a.status.monitorError = 2;
             a.monitor.SendLogsToServer = 0;
             a.monitorArchive = 0;
             a.monitor.EnableUserActivity = 0;
             a.monitor.EnableHourlyDetail = 1;
         },
         Golden({{u"\tMonitor is  enabled\r\n\tMonitor Settings Id is '0x00000031'\r\n"
                  u"\tClient sends logs to server at '1:01 AM'\r\n",
                  u"\tMonitor is NOT  enabled\r\n\tClient will NOT monitor power usage!\r\n"
                  u"\tNo monitor settings have been received from server\r\n"
                  u"\tMonitor settings error code is '2'\r\n"
                  u"\tClient does NOT send logs to server\r\n"},
                 {u"\tClient does archive", u"\tClient does NOT archive"},
                 {u"\tClient does accumulate", u"\tClient does NOT accumulate"},
                 {u"on daily basis", u"on hourly basis"}})},
        {"logs sent at a send time of 0",
         [](FakeStatusAnswers& a) { a.monitor.SendLogsTime = 0; },
         Golden({{u"at '1:01 AM'", u"at 'NEVER'"}})},
        {"a size limit is shown in whole kilobytes, rounded up",
         [](FakeStatusAnswers& a) { a.trace.LogSizeLimit = 1025; },
         Golden({{u"'1024' Kbytes", u"'2' Kbytes"}})},
        {"trace settings of size 0 and count 0, none received",
         [](FakeStatusAnswers& a) {
             a.trace.LogSizeLimit = 0;
             a.trace.LogCountLimit = 0;
             a.status.traceLogId = 0;
             a.status.traceLogError = 9;
         },
         Golden({{u"\tTrace Log Settings Id is '0x00000007'\r\n",
                  u"\tNo trace log settings have been received from server\r\n"
                  u"\tTrace log settings error code is '9'\r\n"},
                 {u"\tMax log file size is '1024' Kbytes\r\n\tMax number of log file is '5'\r\n",
                  u"\tLog file size is unlimited\r\n\tNumber of log files is unlimited\r\n"}})},
        {"protection off and none received, a proxy",
         [](FakeStatusAnswers& a) {
             a.appProtEnabled = 0;
             a.appProtId = 0;
             a.appProtError = 4;
             a.wolProxy = 1;
         },
         Golden({{u"\tApp Protection is  enabled\r\n\tApp Protection Settings Id is '0x00000012'\r\n",
                  u"\tApp Protection is NOT  enabled\r\n\tClient will NOT enforce app protection!\r\n"
                  u"\tNo app protection settings have been received from server\r\n"
                  u"\tApp protection settings error code is '4'\r\n"},
                 {u"WOL Proxy: No.", u"WOL Proxy: Yes."}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStatusAnswers answers = TypicalAnswers();
        c.change(answers);
        EXPECT_EQ(Shown(Report(answers)), Shown(c.golden));
    }
}

TEST_F(StatusReportTest, TheLastConnectionIsShownInLocalTime)
{
    FakeStatusAnswers answers = TypicalAnswers();
    answers.connection.connected = 0;
    answers.connection.connectionTime = plat::FileTimeFromUnixSeconds(1782914700); // 2026-07-01 14:05 UTC
    const std::pair<const char*, const char16_t*> zones[] = {{"UTC0", u"2:05 PM"},
                                                             {testsupport::kCentralEuropeTZ, u"4:05 PM"}};
    for (const auto& [zone, shown] : zones) {
        SCOPED_TRACE(zone);
        testsupport::ScopedTimeZone tz(zone);
        const std::u16string golden = Golden({{u"\tClient is connected to server\r\n",
                                               u"\tClient is NOT connected to server\r\n"
                                               u"\tLast connected to server at '" +
                                                   std::u16string(shown) +
                                                   u"'\r\n"
                                                   u"\tAttempting to connect to server every '5' min(s)\r\n"}});
        EXPECT_EQ(Shown(Report(answers)), Shown(golden));
    }
}

TEST_F(StatusReportTest, ATimeThatCannotBeWrittenEndsTheReportWithoutACrash)
{
    FakeStatusAnswers answers = TypicalAnswers();
    answers.connection.connected = 0;
    answers.connection.connectionTime = ~0ull; // far past the year 3000
    EXPECT_EQ(Shown(Report(answers)), Shown(u"Connection Info:\r\n\tClient is NOT connected to server\r\n\r\n"));
    EXPECT_EQ(m_calls, std::vector<std::string>{"GetConnectionInfo"});
}

TEST_F(StatusReportTest, AFailingClientStatusEndsTheReportAfterItsLine)
{
    FakeStatusAnswers answers = TypicalAnswers();
    answers.failures = {{"GetClientStatus", E_FAIL}};
    const std::u16string text = kTypical;
    const std::u16string golden =
        text.substr(0, text.find(u"Brindle:")) +
        u"Unable to retrieve client status from Kestrova Client Service. (0x80004005)\r\n\r\n";
    EXPECT_EQ(Shown(Report(answers)), Shown(golden));
    EXPECT_EQ(m_calls, std::vector<std::string>(kAllCalls.begin(), kAllCalls.begin() + 3));
}

TEST_F(StatusReportTest, EachOtherFailingCallGivesItsLineWithItsCode)
{
    const struct {
        const char* method;
        HRESULT hr;
        std::u16string from, to;
    } cases[] = {
        {"GetConnectionInfo", E_ACCESSDENIED,
         u"Connection Info:\r\n\tClient is connected to server\r\n\tServer name is 'mgmt.example'\r\n"
         u"\tServer port is '4433'\r\n\tClient Id is '{6F1C2A4B-93D0-4E55-8A7B-2C4D6E8F0A1B}'\r\n"
         u"\tServer Id is 'SRV-0042'\r\n\r\n",
         u"Unable to retrieve connection info from Kestrova Client Service. (0x80070005)\r\n"},
        {"GetClientInfo", RPC_E_DISCONNECTED,
         std::u16string(kTypical).substr(std::u16string(kTypical).find(u"Client Identity Info:"),
                                         std::u16string(kTypical).find(u"Brindle:") -
                                             std::u16string(kTypical).find(u"Client Identity Info:")),
         u"Unable to retrieve client id info from Kestrova Client Service. (0x80010108)\r\n"},
        {"GetMonitorSettings", E_FAIL,
         u"\tClient sends logs to server at '1:01 AM'\r\n\tClient does archive detailed data locally\r\n"
         u"\tClient does accumulate user activity details daily\r\n"
         u"\tClient accumulates system state data on daily basis\r\n\r\n",
         u"Unable to retrieve client monitor settings from Kestrova Client Service. (0x80004005)\r\n"},
        {"GetTraceLogSettings", RPC_E_INVALID_DATA,
         u"\tLog level is '3'\r\n\tMax log file size is '1024' Kbytes\r\n\tMax number of log file is '5'\r\n\r\n",
         u"Unable to retrieve client trace log settings from Kestrova Client Service. (0x8001000f)\r\n"},
        {"GetAppProtInfo", E_POINTER,
         u"Application Protection:\r\n\tApp Protection is  enabled\r\n"
         u"\tApp Protection Settings Id is '0x00000012'\r\n\r\n",
         u"Unable to retrieve client app protection settings from Kestrova Client Service. (0x80004003)\r\n"},
        {"IsWOLProxy", E_ACCESSDENIED, u"WOL Proxy: No.\r\n",
         u"Unable to retrieve client proxy information from Kestrova Client Service. (0x80070005)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        FakeStatusAnswers answers = TypicalAnswers();
        answers.failures = {{c.method, c.hr}};
        EXPECT_EQ(Shown(Report(answers)), Shown(Golden({{c.from, c.to}})));
        EXPECT_EQ(m_calls, kAllCalls);
    }
}

TEST_F(StatusReportTest, AfterACallPastItsDeadlineNoFurtherCallIsMade)
{
    FakeStatusAnswers answers = TypicalAnswers();
    answers.failures = {{"GetMonitorSettings", RPC_E_TIMEOUT}};
    const std::u16string text = kTypical;
    const std::u16string golden =
        text.substr(0, text.find(u"\tClient sends logs")) +
        u"Unable to retrieve client monitor settings from Kestrova Client Service. (0x8001011f)\r\n"
        u"Trace Log:\r\n"
        u"\tTrace Log Settings Id is '0x00000007'\r\n"
        u"Unable to retrieve client trace log settings from Kestrova Client Service. (0x8001011f)\r\n"
        u"Unable to retrieve client app protection settings from Kestrova Client Service. (0x8001011f)\r\n"
        u"Unable to retrieve client proxy information from Kestrova Client Service. (0x8001011f)\r\n"
        u"\r\n";
    EXPECT_EQ(Shown(Report(answers)), Shown(golden));
    EXPECT_EQ(m_calls, std::vector<std::string>(kAllCalls.begin(), kAllCalls.begin() + 4));

    // The next report calls again.
    answers.failures.clear();
    EXPECT_EQ(Shown(Report(answers)), Shown(kTypical));
}

TEST_F(StatusReportTest, WithoutTheServiceOrCOMTheReportIsItsFailureLine)
{
    // Nothing registered, nothing to reach: the class is unknown here.
    EXPECT_EQ(Shown(CStatusReport().Build()),
              Shown(u"Unable to contact Kestrova Client Service. (0x80040154)\r\n\r\n"));
    EXPECT_EQ(plat::ApartmentEntryCount(), 0u);

    plat::ComInjectInitializeFailure(E_OUTOFMEMORY);
    EXPECT_EQ(Shown(Report(TypicalAnswers())), Shown(u"Unable to initialize COM. (0x8007000e)\r\n"));
    EXPECT_TRUE(m_calls.empty());
}

} // namespace
