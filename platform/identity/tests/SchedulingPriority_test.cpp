#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/identity/SchedulingPriority.h"

extern char** environ;

namespace {

// This test program again for one helper test, in a session of its own or in
// this one; its exit code (0 when its checks passed).
int RunHelper(const std::string& test, bool ownSession)
{
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (ownSession) ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ThreadNice() { return ::getpriority(PRIO_PROCESS, 0); }

} // namespace

// A service that leads its own session raises its threads (those it starts
// later too) and its session's group; one that shares its session (run from a
// terminal) raises its threads only and leaves the session's group, which is
// its neighbours' too, as it was.
TEST(SchedulingPriority, RaisesTheSessionsGroupOnlyWhenTheSessionIsItsOwn)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root may lower a nice";
    if (!plat::sec::SessionGroupNice()) GTEST_SKIP() << "the kernel does not group by session";
    EXPECT_EQ(RunHelper("SchedulingPriorityChild.DISABLED_InItsOwnSession", true), 0);
    EXPECT_EQ(RunHelper("SchedulingPriorityChild.DISABLED_InASharedSession", false), 0);
}

TEST(SchedulingPriorityChild, DISABLED_InItsOwnSession)
{
    ASSERT_EQ(::getsid(0), ::getpid());
    const plat::sec::SchedulingPriority raised = plat::sec::RaiseSchedulingPriority(-10);
    EXPECT_TRUE(raised.threads);
    EXPECT_TRUE(raised.session);
    EXPECT_EQ(ThreadNice(), -10);
    EXPECT_EQ(plat::sec::SessionGroupNice(), -10);
    int later = 0;
    std::thread([&] { later = ThreadNice(); }).join();
    EXPECT_EQ(later, -10);
}

TEST(SchedulingPriorityChild, DISABLED_InASharedSession)
{
    ASSERT_NE(::getsid(0), ::getpid());
    const std::optional<int> before = plat::sec::SessionGroupNice();
    const plat::sec::SchedulingPriority raised = plat::sec::RaiseSchedulingPriority(-10);
    EXPECT_TRUE(raised.threads);
    EXPECT_FALSE(raised.session);
    EXPECT_EQ(ThreadNice(), -10);
    EXPECT_EQ(plat::sec::SessionGroupNice(), before);
}
