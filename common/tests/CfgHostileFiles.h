#pragma once
// What a careless administrator or an attacker with a foothold may leave in place
// of a file the client reads or writes: a FIFO (a blocking open or read would hang
// the reader), a symbolic link to a file elsewhere or to nothing (following it
// reads, writes or changes the mode of what it leads to), a folder, or a regular
// file one byte over its reader's cap. Shared by the tests of the configuration,
// the atomic writer and the client id file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/WinError.h"

namespace cfghostile {

enum class Kind { Fifo, LinkToFile, DanglingLink, Directory, OverCap };

struct Variant {
    Kind kind;
    const char* name;
    DWORD readError; // what the checked open answers a reader
};

inline constexpr Variant kVariants[] = {
    {Kind::Fifo, "a FIFO", ERROR_ACCESS_DENIED},
    {Kind::LinkToFile, "a link to a file", ERROR_ACCESS_DENIED},
    {Kind::DanglingLink, "a dangling link", ERROR_ACCESS_DENIED},
    {Kind::Directory, "a directory", ERROR_ACCESS_DENIED},
    {Kind::OverCap, "a file one byte over the cap", ERROR_FILE_TOO_LARGE},
};

// The file a link leads to, in a folder of its own, and the path a dangling link
// names: both must come out of a test as they went in (content, mode, absence).
class Bait {
public:
    explicit Bait(const std::string& folder) : m_path(folder + "/bait.txt"), m_absent(folder + "/absent.txt")
    {
        std::filesystem::create_directories(folder);
        std::ofstream(m_path, std::ios::binary) << kContent;
        EXPECT_EQ(::chmod(m_path.c_str(), kMode), 0);
    }
    const std::string& Path() const { return m_path; }
    const std::string& AbsentPath() const { return m_absent; }

    void ExpectUntouched() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), kContent) << m_path;
        struct stat st {};
        ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, kMode) << m_path;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_absent))) << m_absent;
    }

private:
    static constexpr const char* kContent = "not the client's";
    static constexpr mode_t kMode = 0644;
    std::string m_path;
    std::string m_absent;
};

// Replaces whatever is at `path` with the variant; `cap` is the reader's limit.
inline void Place(Kind kind, const std::string& path, const Bait& bait, std::uint64_t cap)
{
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::LinkToFile: std::filesystem::create_symlink(bait.Path(), path); break;
    case Kind::DanglingLink: std::filesystem::create_symlink(bait.AbsentPath(), path); break;
    case Kind::Directory: std::filesystem::create_directory(path); break;
    case Kind::OverCap:
        // Sparse: its size is what the cap is checked against, and costs no disk.
        std::ofstream(path, std::ios::binary).put('<');
        std::filesystem::resize_file(path, cap + 1);
        break;
    }
}

// Whether the variant is still in place as it was put there.
inline void ExpectStillInPlace(Kind kind, const std::string& path, const Bait& bait)
{
    namespace fs = std::filesystem;
    const fs::file_status status = fs::symlink_status(path);
    switch (kind) {
    case Kind::Fifo: EXPECT_EQ(status.type(), fs::file_type::fifo) << path; break;
    case Kind::LinkToFile: EXPECT_EQ(fs::read_symlink(path), bait.Path()) << path; break;
    case Kind::DanglingLink: EXPECT_EQ(fs::read_symlink(path), bait.AbsentPath()) << path; break;
    case Kind::Directory: EXPECT_EQ(status.type(), fs::file_type::directory) << path; break;
    case Kind::OverCap: EXPECT_EQ(status.type(), fs::file_type::regular) << path; break;
    }
}

} // namespace cfghostile
