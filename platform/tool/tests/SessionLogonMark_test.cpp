#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/SessionCommand.h"

namespace {

int RunSession(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunSessionCommand(args, out, err);
    EXPECT_EQ(status, 0) << err.str();
    return status;
}

plat::sec::SimulatedConsole ConsoleRecord()
{
    std::optional<plat::sec::SimulatedConsole> console;
    EXPECT_EQ(plat::sec::ReadSimulatedConsole(&console), 0u);
    return console.value_or(plat::sec::SimulatedConsole{});
}

// The console keeps a logon's time to the second: a user who logs off and on
// again within it is told apart by the logon's mark. A change of the session
// (a lock) is no new logon and keeps it.
TEST(SessionCommandLogon, EachLogonHasAMarkOfItsOwn)
{
    plat::testing::TempStateRoot root;
    plat::ManualClock clock;
    plat::SetClock(&clock);
    struct Restore {
        ~Restore() { plat::SetClock(nullptr); }
    } restore;
    RunSession({"logon", "alice"});
    const plat::sec::SimulatedConsole first = ConsoleRecord();
    RunSession({"logoff"});
    RunSession({"logon", "alice"});
    const plat::sec::SimulatedConsole second = ConsoleRecord();
    EXPECT_EQ(first.logonTime, second.logonTime);
    EXPECT_NE(first.logonId, 0u);
    EXPECT_NE(second.logonId, 0u);
    EXPECT_NE(first.logonId, second.logonId);
    RunSession({"lock"});
    EXPECT_EQ(ConsoleRecord().logonId, second.logonId);
}

} // namespace
