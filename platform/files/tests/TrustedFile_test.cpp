#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/base/Text.h"
#include "platform/files/TrustedFile.h"

using plat::files::TrustedFile;
using plat::files::TrustFault;

namespace {

namespace fs = std::filesystem;

// A fresh owner-only folder per test.
class TrustedFileTest : public ::testing::Test {
protected:
    TrustedFileTest()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrova-files-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
    }
    ~TrustedFileTest() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // A file with the text and the mode in a folder below the root (made 0700).
    std::string Write(const std::string& relative, const std::string& text, mode_t mode = 0600)
    {
        const fs::path path = fs::path(m_root) / relative;
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ::chmod(path.c_str(), mode);
        return path.string();
    }

    std::string m_root;
};

TEST_F(TrustedFileTest, OwnerModeAndKindDecide)
{
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<std::string()> make; // the path to check; empty: case needs root
        TrustFault fault;
    };
    const Case cases[] = {
        {"owner-only file", [&] { return Write("a/ok", "x"); }, TrustFault::None},
        {"readable by all", [&] { return Write("b/ok", "x", 0644); }, TrustFault::None},
        {"group-writable file", [&] { return Write("c/f", "x", 0620); }, TrustFault::Writable},
        {"other-writable file", [&] { return Write("d/f", "x", 0602); }, TrustFault::Writable},
        {"group-writable folder",
         [&] {
             auto p = Write("e/f", "x");
             ::chmod((m_root + "/e").c_str(), 0770);
             return p;
         },
         TrustFault::FolderWritable},
        {"other-writable folder",
         [&] {
             auto p = Write("f/f", "x");
             ::chmod((m_root + "/f").c_str(), 01777);
             return p;
         },
         TrustFault::FolderWritable},
        {"symbolic link to a good file",
         [&] {
             Write("g/real", "x");
             fs::create_symlink(m_root + "/g/real", m_root + "/g/link");
             return m_root + "/g/link";
         },
         TrustFault::SymbolicLink},
        {"folder reached through a link",
         [&] {
             Write("h/f", "x");
             fs::create_directory_symlink(m_root + "/h", m_root + "/hlink");
             return m_root + "/hlink/f";
         },
         TrustFault::None},
        {"directory",
         [&] {
             fs::create_directories(m_root + "/i/sub");
             return m_root + "/i/sub";
         },
         TrustFault::NotRegularFile},
        {"FIFO (never opened, so never blocks)",
         [&] {
             fs::create_directories(m_root + "/j");
             ::mkfifo((m_root + "/j/fifo").c_str(), 0600);
             return m_root + "/j/fifo";
         },
         TrustFault::NotRegularFile},
        {"missing file",
         [&] {
             Write("k/other", "x");
             return m_root + "/k/missing";
         },
         TrustFault::Missing},
        {"missing file in a writable folder",
         [&] {
             fs::create_directories(m_root + "/n");
             ::chmod((m_root + "/n").c_str(), 0777);
             return m_root + "/n/missing";
         },
         TrustFault::FolderWritable},
        {"missing folder", [&] { return m_root + "/none/f"; }, TrustFault::FolderMissing},
        {"file owned by another user",
         [&] {
             auto p = Write("l/f", "x");
             return root && ::chown(p.c_str(), 4242, 4242) == 0 ? p : std::string();
         },
         TrustFault::Owner},
        {"folder owned by another user",
         [&] {
             auto p = Write("m/f", "x");
             return root && ::chown((m_root + "/m").c_str(), 4242, 4242) == 0 ? p : std::string();
         },
         TrustFault::FolderOwner},
        {"root's own file", [&] { return std::string("/etc/passwd"); }, TrustFault::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        if (path.empty()) {
            std::printf("skipped (needs root): %s\n", c.name);
            continue;
        }
        const TrustedFile file = TrustedFile::Open(path);
        EXPECT_EQ(file.Fault(), c.fault);
        EXPECT_EQ(file.Trusted(), c.fault == TrustFault::None);
        EXPECT_EQ(file.Descriptor() >= 0, file.Trusted());
        const DWORD expected = c.fault == TrustFault::None            ? ERROR_SUCCESS
                               : c.fault == TrustFault::Missing       ? ERROR_FILE_NOT_FOUND
                               : c.fault == TrustFault::FolderMissing ? ERROR_PATH_NOT_FOUND
                                                                      : ERROR_ACCESS_DENIED;
        EXPECT_EQ(file.Error(), expected);
        EXPECT_EQ(file.Reason().empty(), file.Trusted());
    }
}

// Asked to, the check also looks at every folder above the file's: whoever
// may write one could swap the whole tree below it. A root folder with the
// sticky bit (as /tmp) lets nobody else rename what root keeps there.
TEST_F(TrustedFileTest, FoldersAboveAreCheckedWhenAsked)
{
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        mode_t mode;   // of the folder two levels above the file
        uid_t owner;   // -1: the test's own
        TrustFault fault;
    };
    const Case cases[] = {
        {"owner-only", 0700, static_cast<uid_t>(-1), TrustFault::None},
        {"passable by all", 0755, static_cast<uid_t>(-1), TrustFault::None},
        {"writable by group", 0770, static_cast<uid_t>(-1), TrustFault::AncestorWritable},
        {"writable by all", 0777, static_cast<uid_t>(-1), TrustFault::AncestorWritable},
        {"root's, sticky and writable by all", 01777, 0, TrustFault::None},
        {"another user's", 0755, 4242, TrustFault::AncestorOwner},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) && !root) {
            std::printf("skipped (needs root): %s\n", c.name);
            continue;
        }
        const std::string top = "t" + std::to_string(n++);
        const std::string path = Write(top + "/below/f", "x");
        ASSERT_EQ(::chmod((m_root + "/" + top).c_str(), c.mode), 0);
        if (c.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(::chown((m_root + "/" + top).c_str(), c.owner, 0), 0);
        }
        const TrustedFile checked = TrustedFile::Open(path, TrustedFile::Ancestors::Examined);
        EXPECT_EQ(checked.Fault(), c.fault);
        EXPECT_EQ(checked.Descriptor() >= 0, c.fault == TrustFault::None);
        if (c.fault != TrustFault::None) {
            EXPECT_EQ(checked.Error(), ERROR_ACCESS_DENIED);
            EXPECT_NE(checked.Reason().find(u"/" + plat::Utf8ToUtf16(top) + u","), std::u16string::npos);
        }
        // Unasked, only the file and its own folder count.
        EXPECT_TRUE(TrustedFile::Open(path).Trusted());
    }
    // A link on the way counts as the folder it leads to.
    Write("real/below/f", "x");
    fs::create_directory_symlink(m_root + "/real", m_root + "/link");
    EXPECT_TRUE(TrustedFile::Open(m_root + "/link/below/f", TrustedFile::Ancestors::Examined).Trusted());
    ASSERT_EQ(::chmod((m_root + "/real").c_str(), 0777), 0);
    EXPECT_EQ(TrustedFile::Open(m_root + "/link/below/f", TrustedFile::Ancestors::Examined).Fault(),
              TrustFault::AncestorWritable);
    EXPECT_EQ(TrustedFile::Open(m_root + "/none/below/f", TrustedFile::Ancestors::Examined).Fault(),
              TrustFault::FolderMissing);
}

TEST_F(TrustedFileTest, TheCheckedFileIsTheOneRead)
{
    const std::string path = Write("a/settings", "level=DEBUG\n");
    TrustedFile file = TrustedFile::Open(path);
    ASSERT_TRUE(file.Trusted()) << file.Error();
    EXPECT_EQ(file.Size(), 12u);
    // Replaced by name after the check: the descriptor still reads what was checked.
    Write("a/settings.new", "level=OFF\n", 0666);
    fs::rename(m_root + "/a/settings.new", path);
    char buffer[32] = {};
    EXPECT_EQ(::read(file.Descriptor(), buffer, sizeof buffer), 12);
    EXPECT_EQ(std::string(buffer), "level=DEBUG\n");
    EXPECT_NE(::fcntl(file.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);

    // The descriptor goes with the object, moved or not.
    const int fd = file.Descriptor();
    TrustedFile moved = std::move(file);
    EXPECT_EQ(moved.Descriptor(), fd);
    EXPECT_EQ(file.Descriptor(), -1);
    moved = TrustedFile::Open(m_root + "/a/missing");
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    EXPECT_EQ(TrustedFile::Open(m_root + "/a/settings").Reason(), u"it is writable by group or others");
    EXPECT_EQ(TrustedFile::Open("").Fault(), TrustFault::Unusable);
}

} // namespace
