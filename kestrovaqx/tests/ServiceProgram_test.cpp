// The built service program in a fresh state root prepared as scripts/run.sh
// prepares one: a stop with hostile objects in place of the files it reads.
#include "kestrovaqx/tests/ServiceProgram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/testsupport/HostileFiles.h"

namespace {

using namespace std::chrono_literals;
using plat::testing::Hostile;

std::string Text(const std::string& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool EndedCleanly(const programtest::RunEnd& end)
{
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

// Every file a set-up and one start and stop of the service read below the
// state root (found with strace -f -e trace=openat on such a run).
const char* const kFilesItReads[] = {
#include "kestrovaqx/tests/FilesTheServiceReads.inc"
};

class HostileStateFiles : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileStateFiles, TheStopEndsInBoundedTimeAndNothingOutsideIsWritten)
{
    const Hostile kind = GetParam();
    programtest::SetUpRoot machine;
    ASSERT_TRUE(machine.SetUp()) << Text(machine.Output());
    ASSERT_TRUE(EndedCleanly(machine.StartAndStop(60s))) << Text(machine.Output());

    plat::testing::HostileFiles hostile;
    // A large file is sparse: a gigabyte that costs no disk and no time to make.
    constexpr std::uint64_t kLarge = (1ull << 30) - 1;
    for (const char* file : kFilesItReads) hostile.Put(machine.Root().Join(file), kind, kLarge);

    const programtest::RunEnd end = machine.StartAndStop(30s);
    EXPECT_TRUE(end.status.has_value()) << "still running after 30 s\n" << Text(machine.Output());
    EXPECT_LT(end.took, 30s);
    EXPECT_TRUE(hostile.OutsideUntouched());
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileStateFiles,
                         ::testing::Values(Hostile::Fifo, Hostile::LinkToFile, Hostile::Folder, Hostile::OverCap),
                         [](const ::testing::TestParamInfo<Hostile>& kind) {
                             switch (kind.param) {
                             case Hostile::Fifo: return std::string("Fifo");
                             case Hostile::LinkToFile: return std::string("Link");
                             case Hostile::Folder: return std::string("Folder");
                             default: return std::string("LargeFile");
                             }
                         });

} // namespace
