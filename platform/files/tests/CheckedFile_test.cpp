#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/Text.h"
#include "platform/files/CheckedFile.h"

namespace {

using plat::files::CheckedFault;
using plat::files::CheckedFile;

class CheckedFileTest : public ::testing::Test {
protected:
    CheckedFileTest()
    {
        char pattern[] = "/tmp/checkedfile-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    ~CheckedFileTest() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const char* name) const { return m_dir + "/" + name; }
    void Write(const char* name, const std::string& text) const { std::ofstream(Path(name), std::ios::binary) << text; }
    mode_t Mode(const char* name) const
    {
        struct stat st {};
        ::lstat(Path(name).c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string m_dir;
};

// Whatever stands in a state file's place, the open refuses it with its own code
// and never blocks, follows or touches what a link points to.
TEST_F(CheckedFileTest, RefusesEverythingButARegularFileUnderItsCap)
{
    Write("target", "outside");
    ::chmod(Path("target").c_str(), 0644);
    Write("big", std::string(11, 'x'));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    std::filesystem::create_directory(Path("dir"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Path("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        const char* name;
        CheckedFault fault;
        DWORD error;
    };
    const std::vector<Case> cases = {
        {"fifo", CheckedFault::NotRegularFile, ERROR_ACCESS_DENIED},
        {"link", CheckedFault::SymbolicLink, ERROR_ACCESS_DENIED},
        {"dangling", CheckedFault::SymbolicLink, ERROR_ACCESS_DENIED},
        {"dir", CheckedFault::NotRegularFile, ERROR_ACCESS_DENIED},
        {"socket", CheckedFault::NotRegularFile, ERROR_ACCESS_DENIED},
        {"big", CheckedFault::TooLarge, ERROR_FILE_TOO_LARGE},
        {"missing", CheckedFault::Missing, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool write : {false, true}) {
            CheckedFile file = write ? CheckedFile::OpenForWrite(Path(c.name), 0, 0600, 10)
                                     : CheckedFile::OpenForRead(Path(c.name), 10);
            EXPECT_FALSE(file.Ok());
            EXPECT_EQ(file.Fault(), c.fault);
            EXPECT_EQ(file.Error(), c.error);
            EXPECT_EQ(file.Descriptor(), -1);
            EXPECT_FALSE(file.Reason().empty());
        }
    }
    ::close(sock);
    // Nothing was followed, truncated or changed in mode.
    EXPECT_EQ(Mode("target"), 0644u);
    EXPECT_EQ(std::filesystem::file_size(Path("target")), 7u);
    EXPECT_EQ(std::filesystem::file_size(Path("big")), 11u);
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));

    // A link to nothing is not created through, even with O_CREAT.
    CheckedFile created = CheckedFile::OpenForWrite(Path("dangling"), O_CREAT, 0600, 10);
    EXPECT_EQ(created.Fault(), CheckedFault::SymbolicLink);
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
}

TEST_F(CheckedFileTest, ReadsWholeFilesAndSetsModesThroughTheDescriptor)
{
    Write("settings", "0123456789");
    CheckedFile read = CheckedFile::OpenForRead(Path("settings"), 10);
    ASSERT_TRUE(read.Ok()) << plat::Utf16ToUtf8(read.Reason());
    std::string text;
    EXPECT_EQ(read.ReadAll(text), ERROR_SUCCESS);
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(read.Size(), 10u);

    // Grown past the cap after the open: refused, nothing handed back.
    Write("settings", "0123456789+");
    EXPECT_EQ(read.ReadAll(text), ERROR_FILE_TOO_LARGE);
    EXPECT_TRUE(text.empty());

    // Created owner-only whatever the umask; an existing file's mode is set too.
    const mode_t old = ::umask(0);
    CheckedFile fresh = CheckedFile::OpenForWrite(Path("fresh"), O_CREAT | O_EXCL, 0600, 10);
    ::umask(old);
    ASSERT_TRUE(fresh.Ok());
    EXPECT_EQ(Mode("fresh"), 0600u);
    ::chmod(Path("settings").c_str(), 0666);
    CheckedFile rewritten = CheckedFile::OpenForWrite(Path("settings"), O_TRUNC, 0600, 10);
    ASSERT_TRUE(rewritten.Ok());
    EXPECT_EQ(Mode("settings"), 0600u);
    EXPECT_EQ(std::filesystem::file_size(Path("settings")), 0u);
    EXPECT_EQ(::write(rewritten.Descriptor(), "ab", 2), 2);
}

TEST_F(CheckedFileTest, PathsOpenedByOthersAreJudgedWithoutOpening)
{
    Write("db", "x");
    ASSERT_EQ(::mkfifo(Path("db-wal").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(Path("db").c_str(), Path("db-shm").c_str()), 0);
    std::u16string reason;
    EXPECT_EQ(plat::files::CheckPlainFileOrAbsent(Path("db")), ERROR_SUCCESS);
    EXPECT_EQ(plat::files::CheckPlainFileOrAbsent(Path("db-journal")), ERROR_SUCCESS);
    EXPECT_EQ(plat::files::CheckPlainFileOrAbsent(Path("db-wal"), &reason), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reason, u"it is not a regular file");
    EXPECT_EQ(plat::files::CheckPlainFileOrAbsent(Path("db-shm"), &reason), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reason, u"it is a symbolic link");
}

} // namespace
