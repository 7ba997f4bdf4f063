#include "platform/tool/ScCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/scm/Scm.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/tests/CommandResult.h"

namespace {

using tooltest::Result;

Result Sc(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunScCommand(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(ScCommandTest, QueriesAndChangesTheDatabase)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::scmtest::InstallService(u"KestrovaQX", SERVICE_AUTO_START, SERVICE_STOPPED), ERROR_SUCCESS);

    Result query = Sc({"query", "KestrovaQX"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_NE(query.out.find("STATE              : 1  STOPPED"), std::string::npos) << query.out;
    ASSERT_EQ(Sc({"config", "KestrovaQX", "start=", "disabled"}).status, 0);
    Result config = Sc({"qc", "KestrovaQX"});
    EXPECT_NE(config.out.find("START_TYPE         : 4   DISABLED"), std::string::npos) << config.out;

    Result start = Sc({"start", "KestrovaQX"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("FAILED 1058"), std::string::npos) << start.err;
    Result stop = Sc({"stop", "KestrovaQX"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find("FAILED 1062"), std::string::npos) << stop.err;
    EXPECT_EQ(Sc({"query", "Missing"}).status, 1);

    // Nothing hosts a service: the notices reach nobody.
    Result display = Sc({"display", "off"});
    EXPECT_EQ(display.status, 0);
    EXPECT_EQ(display.out, "Delivered to 0 service(s).\n");

    for (const auto& malformed : std::vector<std::vector<std::string>>{
             {}, {"power", "sideways"}, {"display", "bright"}, {"config", "KestrovaQX", "start=", "soon"},
             {"control", "KestrovaQX", "x"}, {"frobnicate", "KestrovaQX"}})
        EXPECT_EQ(Sc(malformed).status, 2);
    ASSERT_EQ(Sc({"delete", "KestrovaQX"}).status, 0);
    EXPECT_EQ(Sc({"query", "KestrovaQX"}).status, 1);
}

} // namespace
