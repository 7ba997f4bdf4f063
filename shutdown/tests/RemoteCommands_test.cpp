// "Initiate", "Abort" and "WAKE": the pending shutdown of this PC, what another
// host answers, and the magic packets as a UDP socket on this PC receives them.
#include "shutdown/RemoteCommands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/power/RemoteShutdown.h"
#include "shutdown/ServiceProtocol.h"
#include "shutdown/tests/ProtocolTestSupport.h"

using namespace qxexittest;

namespace {

struct CommandRun {
    int exitCode = -1;
    std::string errors;
    std::string actions; // the journal, "<action> <detail>; ..."
};

class RemoteCommandsTest : public ::testing::Test {
protected:
    ~RemoteCommandsTest() override { plat::SetInitiateShutdownFailure(0); }

    static CommandRun Start(const std::vector<std::string>& arguments)
    {
        EXPECT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        std::ostringstream out, errors;
        CommandRun run;
        run.exitCode = QXExitMain(arguments, plat::Clock(), out, errors);
        run.errors = errors.str();
        for (const auto& e : Journal()) run.actions += (run.actions.empty() ? "" : "; ") + e.action + " " + e.detail;
        return run;
    }

    plat::testing::TempStateRoot m_root;
};

TEST_F(RemoteCommandsTest, InitiateAndAbortForThisPc)
{
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string actions;
    } steps[] = {
        {{"Initiate", "@.", "#30", "Going down for maintenance"},
         0,
         "InitiateShutdown timeout=30 force=0 reboot=0 reason=0 message=Going down for maintenance"},
        {{"Initiate", "@.", "#30", "again"}, 1, ""}, // one is pending
        {{"Abort"}, 0, "AbortShutdown "},
        {{"Abort"}, 1, ""}, // none pending
        {{"Reboot", "Force", "@localhost", "#60", "%5", ""}, 0, "InitiateShutdown timeout=60 force=1 reboot=1 reason=5 message="},
        {{"Abort", "@(local)"}, 0, "AbortShutdown "},
        {{"Shutdown", "I", "#60"}, 0, "InitiateShutdown timeout=60 force=0 reboot=0 reason=0 message="},
        {{"Abort", "@"}, 0, "AbortShutdown "},
        // Over-long texts are refused, never cut.
        {{"Initiate", "@.", "#30", std::string(plat::kMaxShutdownMessage + 1, 'm')}, 1, ""},
        {{"Initiate", "@" + std::string(plat::kMaxShutdownHost + 1, 'h')}, 1, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::PrintToString(s.arguments).substr(0, 80));
        const CommandRun run = Start(s.arguments);
        EXPECT_EQ(run.exitCode, s.exitCode);
        EXPECT_EQ(run.actions, s.actions);
    }
}

TEST_F(RemoteCommandsTest, ALockedMachineIsAskedOnceMoreWithForceOnlyUnderForceIfHung)
{
    plat::SetInitiateShutdownFailure(ERROR_MACHINE_LOCKED, 1);
    CommandRun run = Start({"Initiate", "@.", "#30", "msg"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.actions, "");
    EXPECT_NE(run.errors.find("(1271)"), std::string::npos) << run.errors;

    plat::SetInitiateShutdownFailure(ERROR_MACHINE_LOCKED, 1);
    run = Start({"ForceIfHung", "Initiate", "@.", "#30", "msg"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.actions, "InitiateShutdown timeout=30 force=1 reboot=0 reason=0 message=msg");

    // Locked twice: the one retry fails too.
    ASSERT_EQ(Start({"Abort"}).exitCode, 0);
    plat::SetInitiateShutdownFailure(ERROR_MACHINE_LOCKED, 2);
    EXPECT_EQ(Start({"ForceIfHung", "Initiate", "@.", "#30", "msg"}).exitCode, 1);
}

TEST_F(RemoteCommandsTest, AnotherHostHasNoAdminShareAndDoesNotAnswer)
{
    // With a user: the connection to its administrative share fails first.
    CommandRun run = Start({"Reboot", "Initiate", "@pc-042", "#30", "msg", "admin", "s3cret"});
    EXPECT_EQ(run.exitCode, static_cast<int>(ERROR_BAD_NETPATH));
    EXPECT_EQ(run.actions, "");
    EXPECT_NE(run.errors.find("QX_PASSWORD"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("s3cret"), std::string::npos) << run.errors;

    run = Start({"Initiate", "@pc-042", "#30", "msg"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("(1722)"), std::string::npos) << run.errors;

    EXPECT_EQ(Start({"Abort", "@pc-042"}).exitCode, 1);
    EXPECT_EQ(Start({"Abort", "@pc-042", "admin"}).exitCode, -1);
    EXPECT_EQ(ConnectAdminShare(std::nullopt, std::nullopt, std::nullopt), -1); // nothing to cancel
}

TEST_F(RemoteCommandsTest, TheOptionsOfInitiateAndAbort)
{
    const std::optional<std::string> environment = "from-env";
    CommandLine line = ParseCommandLine({"Reboot", "Initiate", "@pc-042", "#45", "%7", "msg", "admin"}, environment);
    EXPECT_TRUE(line.remote.shutdown);
    EXPECT_EQ(line.exitFlags, EWX_REBOOT); // a restart, not a power-off
    EXPECT_EQ(line.remote.host, "pc-042");
    EXPECT_EQ(line.remote.timeout, 45u);
    EXPECT_EQ(line.remote.reason, 7u);
    EXPECT_EQ(line.remote.message, "msg");
    EXPECT_EQ(line.remote.user, "admin");
    EXPECT_EQ(line.remote.password, "from-env");
    EXPECT_FALSE(line.remote.passwordOnCommandLine);

    line = ParseCommandLine({"@pc-042", "msg", "admin"}, std::nullopt);
    EXPECT_EQ(line.exitFlags, EWX_POWEROFF);
    EXPECT_EQ(line.remote.password, std::nullopt);

    line = ParseCommandLine({"Initiate", "@.", "#30", "msg", "admin", "pw", "Shutdown"}, environment);
    EXPECT_EQ(line.remote.host, std::nullopt);
    EXPECT_EQ(line.remote.password, "pw");
    EXPECT_TRUE(line.remote.passwordOnCommandLine);
    EXPECT_EQ(line.exitFlags, EWX_POWEROFF); // parsing ended at "Initiate"

    line = ParseCommandLine({"Abort", "@pc-042", "admin"}, environment);
    EXPECT_TRUE(line.remote.abort);
    EXPECT_EQ(line.remote.user, "admin"); // an abort has no message
    EXPECT_EQ(line.remote.password, "from-env");

    line = ParseCommandLine({"Initiate", "@LocalHost", ""}, std::nullopt);
    EXPECT_EQ(line.remote.host, "LocalHost"); // the names of this PC are compared with their case
    EXPECT_EQ(line.remote.message, std::nullopt);
}

// A UDP socket on 127.0.0.1 that takes what the command sends.
class Receiver {
public:
    Receiver()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no socket";
        m_port = ntohs(address.sin_port);
    }
    ~Receiver() { ::close(m_fd); }
    std::string Port() const { return std::to_string(m_port); }
    // What has arrived; loopback delivers before the send returns.
    std::vector<std::vector<std::uint8_t>> Take()
    {
        std::vector<std::vector<std::uint8_t>> datagrams;
        std::uint8_t buffer[512];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            datagrams.emplace_back(buffer, buffer + n);
        }
        return datagrams;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST_F(RemoteCommandsTest, WakeSendsTheMagicPacket)
{
    Receiver receiver;
    const std::vector<std::uint8_t> mac = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
    const struct {
        std::vector<std::string> arguments;
        std::size_t size; // 0: nothing sent
        bool prefix;
        std::vector<std::uint8_t> password;
    } cases[] = {
        {{"WAKE", "01:23:45:67:89:AB", "127.0.0.1", receiver.Port()}, 102, false, {}},
        {{"wake", "01-23-45-67-89-ab", "127.0.0.1", receiver.Port(), "7F5E9C41"}, 106, false, {0x7F, 0x5E, 0x9C, 0x41}},
        {{"WAKE", "01:23:45:67:89:AB", "127.0.0.1", receiver.Port(), "!7F5E9C41"}, 114, true, {0x7F, 0x5E, 0x9C, 0x41}},
        // The password is read as the remote side reads it: a lone last digit is dropped, a stray
        // character is 0, 16 bytes at most.
        {{"WAKE", "01:23:45:67:89:AB", "127.0.0.1", receiver.Port(), "A1Z"}, 103, false, {0xA1}},
        {{"WAKE", "01:23:45:67:89:AB", "127.0.0.1", receiver.Port(), "ZZ"}, 103, false, {0x00}},
        {{"WAKE", "01:23:45:67:89:AB", "127.0.0.1", receiver.Port(), std::string(40, 'F')},
         118,
         false,
         std::vector<std::uint8_t>(16, 0xFF)},
        {{"WAKE", "0123456789AB", "127.0.0.1", receiver.Port()}, 0, false, {}},      // 12 characters
        {{"WAKE", "01:23:45:67:89:AG", "127.0.0.1", receiver.Port()}, 0, false, {}}, // not hexadecimal
        {{"WAKE", "01:23:45:67:89:AB", "127.0.0.300", receiver.Port()}, 0, false, {}},
        {{"WAKE", "01:23:45:67:89:AB", "127.0.0.1/0.0.0.0", receiver.Port()}, 0, false, {}}, // a computed broadcast
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const CommandRun run = Start(c.arguments);
        EXPECT_EQ(run.exitCode, 1); // whatever happened
        EXPECT_EQ(run.actions, "");
        const auto got = receiver.Take();
        if (c.size == 0) {
            EXPECT_TRUE(got.empty());
            EXPECT_NE(run.errors, "");
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const std::vector<std::uint8_t>& d = got[0];
        ASSERT_EQ(d.size(), c.size);
        std::size_t at = 0;
        if (c.prefix) {
            EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 6), mac);
            EXPECT_EQ(d[6], 0x00);
            EXPECT_EQ(d[7], 0x74);
            at = 8;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at) + 6),
                  std::vector<std::uint8_t>(6, 0xFF));
        for (int i = 0; i < 16; ++i) {
            const auto from = d.begin() + static_cast<long>(at + 6 + 6 * static_cast<std::size_t>(i));
            EXPECT_EQ(std::vector<std::uint8_t>(from, from + 6), mac) << i;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + static_cast<long>(at) + 102, d.end()), c.password);
    }
}

TEST_F(RemoteCommandsTest, WakeArgumentsAndDestinations)
{
    CommandLine line = ParseCommandLine({"WAKE", "01:23:45:67:89:AB", "192.168.1.255", "9", "7F5E9C41"}, std::nullopt);
    EXPECT_EQ(line.wake.port, 9);
    EXPECT_EQ(line.wake.password, "7F5E9C41");
    // A password that begins with a digit but no port: it is the port.
    line = ParseCommandLine({"WAKE", "01:23:45:67:89:AB", "192.168.1.255", "7F5E9C41"}, std::nullopt);
    EXPECT_EQ(line.wake.port, 7);
    EXPECT_EQ(line.wake.password, std::nullopt);
    line = ParseCommandLine({"WAKE", "01:23:45:67:89:AB", "192.168.1.255", "!7F5E9C41"}, std::nullopt);
    EXPECT_EQ(line.wake.port, 0);
    EXPECT_EQ(line.wake.password, "!7F5E9C41");
    // Without its two arguments the word is skipped.
    line = ParseCommandLine({"WAKE", "01:23:45:67:89:AB"}, std::nullopt);
    EXPECT_FALSE(line.wake.asked);

    const auto dotted = [](std::string_view ip) -> std::string {
        const auto d = WakeDestination(ip);
        if (!d) return "refused";
        in_addr a{};
        a.s_addr = *d;
        return ::inet_ntoa(a);
    };
    EXPECT_EQ(dotted("192.168.1.123/255.255.255.0"), "192.168.1.255");
    EXPECT_EQ(dotted("192.168.1.255"), "192.168.1.255");
    EXPECT_EQ(dotted("255.255.255.255"), "255.255.255.255");
    EXPECT_EQ(dotted("10.1.2.3/255.0.0.0"), "10.255.255.255");
    EXPECT_EQ(dotted("10.1.2.3/0.0.0.0"), "refused");
    EXPECT_EQ(dotted("not-an-address"), "refused");
    EXPECT_EQ(dotted(""), "refused");
}

} // namespace
