// The service's log under a hostile local user, end to end: the built service
// as scripts/run.sh runs it in a fresh state root, and this program's helpers
// as uid 65534. Ten thousand refused calls leave a handful of lines and their
// count, and what the service logged before stays; names with line breaks and
// terminal escapes stay inside their one line. The session's programs (agent,
// tray) write what they log from outside the same way.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/service/tests/hostile/ServiceUnderAttack.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"

namespace hostilelog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace hostile;

constexpr int kRefusedCalls = 10000;
// A name that would forge a line of the service's own, rewrite the one before
// and retitle the terminal that shows the log.
const char16_t kForgedUser[] = u"mallory\n2026-01-01 00:00:00,000 [1] INFO  KestrovaQX.ServiceModule  - "
                               u"Completed startup initialization.\r\x1b[1A\x1b[2K";
const char16_t kForgedDomain[] = u"LOCAL\x1b]0;owned\x07";
const char kForgedUserLogged[] = "mallory\\n2026-01-01 00:00:00,000 [1] INFO  KestrovaQX.ServiceModule  - "
                                 "Completed startup initialization.\\r\\x1b[1A\\x1b[2K";
const char kForgedDomainLogged[] = "LOCAL\\x1b]0;owned\\x07";

// ---------------------------------------------------------------------------
// The helpers, as uid 65534.

// Ten thousand OnUserActivity calls, eight at a time: each is refused (the
// caller is no session's agent).
TEST(HostileLogPeer, DISABLED_RefusedCalls)
{
    if (Role() != "refused-calls") GTEST_SKIP();
    RegisterServiceInterfaces();
    plat::remote::CRemotingRuntime runtime;
    CComPtr<ISessionNotify> notify;
    ASSERT_EQ(S_OK, runtime.CreateInstance(CLSID_KestrovaQXService, ISessionNotify::kIID, notify.ReceiveVoid()));
    std::atomic<int> next{0}, refused{0}, other{0};
    std::atomic<HRESULT> firstOther{S_OK};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            // Each call waits for its answer, however long a loaded machine takes
            // to give it: a call given up at its deadline is never refused, nor
            // counted in the log that this test reads.
            plat::CCallDeadline deadline(plat::testing::kHangGuard);
            while (next.fetch_add(1) < kRefusedCalls) {
                const HRESULT hr = notify->OnUserActivity();
                if (hr == E_ACCESSDENIED) {
                    ++refused;
                } else {
                    HRESULT none = S_OK;
                    firstOther.compare_exchange_strong(none, hr);
                    ++other;
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(kRefusedCalls, refused.load());
    EXPECT_EQ(0, other.load()) << "the first other answer: 0x" << std::hex
                               << static_cast<std::uint32_t>(firstOther.load());
}

// One session notice with the names above, as the user of a session.
TEST(HostileLogPeer, DISABLED_ForgedNames)
{
    if (Role() != "forged-names") GTEST_SKIP();
    RegisterServiceInterfaces();
    plat::remote::CRemotingRuntime runtime;
    CComPtr<ISessionNotify> notify;
    ASSERT_EQ(S_OK, runtime.CreateInstance(CLSID_KestrovaQXService, ISessionNotify::kIID, notify.ReceiveVoid()));
    EXPECT_EQ(S_OK, notify->OnSessionChange(7, BSTR(kForgedUser), BSTR(kForgedDomain)));
}

// ---------------------------------------------------------------------------
// The tests, as root

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Where a log holds a byte that could end, rewrite or hide a line (anything
// below a space but the line ends themselves, and DEL); npos when none.
std::size_t RawControlAt(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
    }
    return std::string::npos;
}

// Every line of a log begins with its time stamp, as the layout writes it.
std::string LineWithoutTimeStamp(const std::string& text)
{
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
    for (const std::string& line : SplitLines(text))
        if (!std::regex_search(line, stamp)) return line;
    return {};
}

class HostileLogTest : public ServiceUnderAttack {
protected:
    // Runs the helper as uid 65534 to its end; its exit code.
    int RunHelper(const std::string& test, const std::string& role)
    {
        return Helper(kHostileUid, test, role, false).End();
    }
};

// Another user, with no session, makes 10,000 calls that are each refused: the
// log gets five lines of them and, once the service stops, the count of the
// rest; the lines from before (the start-up's) stay in the log.
TEST_F(HostileLogTest, TenThousandRefusedCallsLeaveAHandfulOfLinesAndTheirCount)
{
    StartService();
    const std::size_t before = SplitLines(Log()).size();
    ASSERT_EQ(0, RunHelper("HostileLogPeer.DISABLED_RefusedCalls", "refused-calls")) << Everything();
    StopService();

    const std::string log = Log();
    const std::vector<std::string> lines = SplitLines(log);
    EXPECT_EQ(1u, Lines(log, {kStartedLine})) << "the start-up's lines were pushed out";
    // The refusals written, and the count of those left out: together, every call.
    const std::size_t written = Lines(log, {"OnUserActivity refused to the process"});
    std::size_t leftOut = 0, counts = 0;
    static const std::regex count(R"(Left out (\d+) more lines about uid 65534 in the last minute \("\{0:%s\} refused)");
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, count)) {
            leftOut += std::stoul(match[1]);
            ++counts;
        }
    }
    EXPECT_GE(counts, 1u) << log;
    EXPECT_EQ(static_cast<std::size_t>(kRefusedCalls), written + leftOut) << log;
    // Five a minute, so five per count said (the calls may straddle a minute).
    EXPECT_LE(written, 5 * counts) << log;
    // Besides those, one line at most: the connection's close.
    const std::size_t aboutTheUser = Lines(log, {"uid 65534"});
    EXPECT_LE(aboutTheUser, written + counts + 1) << log;
    ::testing::Test::RecordProperty("lines_about_uid_65534", static_cast<int>(aboutTheUser));
    ::testing::Test::RecordProperty("lines_after_startup", static_cast<int>(lines.size() - before));
    ::testing::Test::RecordProperty("log_bytes", static_cast<int>(log.size()));
    std::cout << "The log's lines about uid 65534:\n";
    for (const std::string& line : lines)
        if (line.find("uid 65534") != std::string::npos) std::cout << line << "\n";
}

// A session's user passes a user name that holds a line of the service's own
// with its time stamp, a carriage return and terminal escapes: the notice is one
// line, the names escaped in it, and no line of the log starts with the forgery.
TEST_F(HostileLogTest, ANameWithLineBreaksAndEscapesStaysInItsOneLine)
{
    ASSERT_TRUE(programtest::InstallAgent(root, KESTROVA_SESSION_PATH, TEMBRIXO_PATH))
        << testsupport::ReadFileText(root.Output());
    ASSERT_TRUE(Kplat({"session", "logon", Account()})) << testsupport::ReadFileText(root.Output());
    StartService();
    ASSERT_TRUE(AwaitLog(kRegisteredLine)) << Everything();
    ASSERT_EQ(0, RunHelper("HostileLogPeer.DISABLED_ForgedNames", "forged-names")) << Everything();
    ASSERT_TRUE(AwaitLog("Session notified us of WTS_SESSION_LOCK for user=mallory")) << Everything();
    StopService();
    const std::string notice = std::string("Session notified us of WTS_SESSION_LOCK for user=") + kForgedUserLogged +
                               " of domain=" + kForgedDomainLogged;

    const std::string log = Log();
    EXPECT_EQ(1u, Lines(log, {notice})) << log;
    EXPECT_EQ(std::string::npos, RawControlAt(log)) << log.substr(RawControlAt(log), 80);
    EXPECT_EQ("", LineWithoutTimeStamp(log));
    for (const std::string& line : SplitLines(log))
        EXPECT_NE(0u, line.rfind("2026-01-01 00:00:00,000", 0)) << "a forged line: " << line;
}

// The session's programs log what comes from outside through the same
// formatting: run from a folder whose name holds a forged line and terminal
// escapes, the agent and the tray write that name (in their first line, the
// program's path) escaped, and their logs hold no raw control character.
TEST_F(HostileLogTest, TheAgentAndTheTrayWriteAForgedNameEscaped)
{
    const std::string folderName = "bin\n2026-01-01 00:00:00,000 [1] WARN  forged\r\x1b[2K";
    const std::string folderLogged = "bin\\n2026-01-01 00:00:00,000 [1] WARN  forged\\r\\x1b[2K";
    struct Program {
        const char* built;
        const char* logName;
        const char* quit;
    };
    for (const Program& p : {Program{KESTROVA_SESSION_PATH, "KestrovaSession", "-Quit"},
                             Program{KESTROVA_TBNI_PATH, "KestrovaQXTBNI", "-quit"}}) {
        SCOPED_TRACE(p.logName);
        // In the state root: a hard link where the file system allows, else a copy.
        const fs::path built(p.built);
        const fs::path folder = fs::path(root.Root().Join("programs")) / folderName;
        std::error_code error;
        fs::create_directories(folder, error);
        ASSERT_FALSE(error) << error.message();
        const fs::path program = folder / built.filename();
        fs::create_hard_link(built, program, error);
        if (error) fs::copy_file(built, program, fs::copy_options::overwrite_existing, error);
        ASSERT_FALSE(error) << error.message();
        const programtest::RunEnd end = programtest::Run({program.string(), p.quit}, root.Output());
        ASSERT_TRUE(end.status) << testsupport::ReadFileText(root.Output());

        std::string log;
        for (const auto& entry : fs::recursive_directory_iterator(root.Root().Path(), error)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.rfind(p.logName, 0) == 0 && entry.path().extension() == ".log")
                log += testsupport::ReadFileText(entry.path().string());
        }
        ASSERT_NE(std::string::npos, log.find("First Logging Message")) << testsupport::ReadFileText(root.Output());
        EXPECT_EQ(1u, Lines(log, {folderLogged + "/" + built.filename().string()})) << log;
        EXPECT_EQ(std::string::npos, RawControlAt(log)) << log;
        EXPECT_EQ("", LineWithoutTimeStamp(log));
    }
}

} // namespace
} // namespace hostilelog
