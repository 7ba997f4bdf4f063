#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/AtomicWrite.h"
#include "platform/files/testsupport/HostileFiles.h"

extern char** environ;

namespace {

using plat::testing::Hostile;

// The id of a process that ran and is gone.
pid_t GonePid()
{
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class AtomicWriteTest : public ::testing::Test {
protected:
    AtomicWriteTest()
    {
        char pattern[] = "/tmp/atomicwrite-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    ~AtomicWriteTest() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    void Plant(const std::string& name) const { std::ofstream(Path(name)) << "half written"; }
    bool Exists(const std::string& name) const
    {
        struct stat st {};
        return ::lstat(Path(name).c_str(), &st) == 0;
    }

    std::string m_dir;
};

// A writer killed before its rename leaves "<name>.tmp-<pid>-<n>"; the next
// write in the folder removes those of gone processes, whatever target they were
// for, and nothing else: not a running process's, not a look-alike name, and no
// link, FIFO or folder that carries such a name (nor what a link leads to).
TEST_F(AtomicWriteTest, NextWriteRemovesTemporaryFilesOfGoneWritersOnly)
{
    const pid_t gone = GonePid();
    ASSERT_GT(gone, 0);
    const std::string deadTag = ".tmp-" + std::to_string(gone) + "-";
    const std::string liveTag = ".tmp-" + std::to_string(::getpid()) + "-";
    const std::string removed[] = {"schemes.txt" + deadTag + "0", "other.txt" + deadTag + "17"};
    const std::string kept[] = {"schemes.txt" + liveTag + "99999", "schemes.txt.tmp-" + std::to_string(gone),
                                "schemes.txt" + deadTag + "x", "schemes.txt.tmp-1-2-3"};
    for (const auto& name : removed) Plant(name);
    for (const auto& name : kept) Plant(name);
    plat::testing::HostileFiles hostile;
    int i = 0;
    for (const Hostile kind : plat::testing::kHostileButSize)
        hostile.Put(Path("h" + std::to_string(i++) + ".txt" + deadTag + "1"), kind);

    ASSERT_EQ(plat::files::WriteAtomically(Path("schemes.txt"), "new"), ERROR_SUCCESS);
    EXPECT_EQ(Read(Path("schemes.txt")), "new");
    for (const auto& name : removed) EXPECT_FALSE(Exists(name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(Exists(name)) << name;
    i = 0;
    for (const Hostile kind : plat::testing::kHostileButSize) {
        EXPECT_TRUE(hostile.StillThere(Path("h" + std::to_string(i++) + ".txt" + deadTag + "1"), kind))
            << plat::testing::HostileName(kind);
    }
    EXPECT_TRUE(hostile.OutsideUntouched());
}

// Through a folder that is a link, the write lands where the link leads (as
// before), but nothing there is swept.
TEST_F(AtomicWriteTest, NoSweepThroughAFolderThatIsALink)
{
    const pid_t gone = GonePid();
    ASSERT_GT(gone, 0);
    std::filesystem::create_directory(Path("real"));
    const std::string leftover = "real/a.txt.tmp-" + std::to_string(gone) + "-0";
    Plant(leftover);
    std::filesystem::create_directory_symlink(Path("real"), Path("link"));
    ASSERT_EQ(plat::files::WriteAtomically(Path("link/a.txt"), "x"), ERROR_SUCCESS);
    EXPECT_TRUE(Exists(leftover));
    ASSERT_EQ(plat::files::WriteAtomically(Path("real/a.txt"), "y"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(leftover));
}

} // namespace
