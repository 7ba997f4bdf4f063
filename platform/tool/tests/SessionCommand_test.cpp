#include "platform/tool/SessionCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result Session(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunSessionCommand(args, out, err);
    return {status, out.str(), err.str()};
}

// nullopt: the machine's own sessions; "": nobody at the simulated console.
std::optional<std::string> Console()
{
    std::optional<plat::sec::SimulatedConsole> console;
    EXPECT_EQ(plat::sec::ReadSimulatedConsole(&console), 0u);
    if (!console) return std::nullopt;
    return plat::Utf16ToUtf8(console->userName);
}

TEST(SessionCommand, LogonLogoffAndClear)
{
    plat::testing::TempStateRoot root;
    Result query = Session({});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, "Console: this machine's own sessions\n");

    Result logon = Session({"logon", "alice"});
    ASSERT_EQ(logon.status, 0) << logon.err;
    EXPECT_EQ(Console(), "alice");
    EXPECT_NE(logon.out.find("User: alice\n"), std::string::npos) << logon.out;

    ASSERT_EQ(Session({"logoff"}).status, 0);
    EXPECT_EQ(Console(), "");
    EXPECT_NE(Session({"query"}).out.find("User: nobody is logged on\n"), std::string::npos);

    ASSERT_EQ(Session({"clear"}).status, 0);
    EXPECT_EQ(Console(), std::nullopt);
}

TEST(SessionCommand, MalformedCommandsChangeNothing)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(Session({"logon", "alice"}).status, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"logon"}, {"logon", ""}, {"logon", "DOMAIN\\bob"}, {"logon", "bob", "extra"}, {"logoff", "alice"},
             {"switch"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Result r = Session(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(Console(), "alice");
}

} // namespace
