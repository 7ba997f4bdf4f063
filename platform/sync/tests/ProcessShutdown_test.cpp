#include <gtest/gtest.h>

#include "platform/base/WinError.h"
#include "platform/sync/ProcessShutdown.h"

namespace {

TEST(ProcessShutdown, LevelsAndFlagsCheckedAsTheSystemDoes)
{
    struct Case {
        DWORD level;
        DWORD flags;
        bool accepted;
    } cases[] = {
        {0x000, 0, true},
        {0x100, 0, true},
        {0x3FF, plat::SHUTDOWN_NORETRY, true},
        {0x4FF, 0, true},  // the highest level
        {0x500, 0, false}, // one past it
        {0xFFFFFFFF, 0, false},
        {0x100, 0x2, false}, // an unknown flag
        {0x100, plat::SHUTDOWN_NORETRY | 0x80000000u, false},
    };
    ASSERT_TRUE(plat::SetProcessShutdownParameters(0x280, 0));
    DWORD keptLevel = 0x280, keptFlags = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level 0x" << std::hex << c.level << " flags 0x" << c.flags);
        plat::SetLastError(0);
        EXPECT_EQ(plat::SetProcessShutdownParameters(c.level, c.flags), c.accepted);
        if (c.accepted) {
            keptLevel = c.level;
            keptFlags = c.flags;
        } else {
            EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
        }
        // A refused call leaves what was kept.
        DWORD level = 0, flags = 0;
        ASSERT_TRUE(plat::GetProcessShutdownParameters(&level, &flags));
        EXPECT_EQ(level, keptLevel);
        EXPECT_EQ(flags, keptFlags);
    }
    DWORD level = 0;
    EXPECT_FALSE(plat::GetProcessShutdownParameters(&level, nullptr));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    plat::SetProcessShutdownParameters(plat::kDefaultShutdownLevel, 0);
}

} // namespace
