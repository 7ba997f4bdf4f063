// The main of every test program: the process's one-time set-up before GoogleTest
// starts, then every test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/LogLevels.h"

namespace {

// A program split into shards (cmake/Kestrova.cmake) is told its shard by
// GoogleTest's variables, which GoogleTest has read once it set up the first
// environment. Taken out then, so that the programs a case starts (this program
// again as another user's helper, with a filter of its own) run whole.
class ShardVariablesLeaveTheProcess final : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        ::unsetenv("GTEST_SHARD_STATUS_FILE");
    }
};

} // namespace

int main(int argc, char** argv)
{
    qxlog::CreateLogLevels();
    testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ShardVariablesLeaveTheProcess);
    return RUN_ALL_TESTS();
}
