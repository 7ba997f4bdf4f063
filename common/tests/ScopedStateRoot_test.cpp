#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"

// A test that leaves a program running in its root still leaves no root behind:
// the program, which would make the folder anew, is ended before it goes.
TEST(ScopedStateRoot, GoesWithAProgramTheTestLeftRunningInIt)
{
    std::optional<testsupport::ChildProcess> program; // outlives the root, as one nobody ended would
    std::string path;
    {
        testsupport::ScopedStateRoot root;
        path = root.Path();
        program.emplace("/bin/sh",
                        std::vector<std::string>{"/bin/sh", "-c",
                                                 "echo up > \"$KESTROVA_ROOT/up\"\n"
                                                 "while :; do mkdir -p \"$KESTROVA_ROOT/made\"; done"},
                        testsupport::EnvironmentWith({}));
        ASSERT_TRUE(program->Started());
        ASSERT_TRUE(testsupport::AwaitFileText(root.Join("up"), "up\n", plat::testing::kHangGuard));
    }
    // Ended, not only told to end, before its root went: nothing makes the root anew.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(program->Pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(ended.si_pid, program->Pid());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(program->Wait(plat::testing::kHangGuard), 128 + SIGKILL);
}
