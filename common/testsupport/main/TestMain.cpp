// The main of every test program: the process's one-time set-up before GoogleTest
// starts, then every test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/LogLevels.h"

int main(int argc, char** argv)
{
    qxlog::CreateLogLevels();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
