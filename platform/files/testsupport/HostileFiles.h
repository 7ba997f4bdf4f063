#pragma once
// For tests of whatever opens state files: puts something hostile in place of
// a state file (a FIFO, a symbolic link to a file outside the state root, a dangling link, a
// folder, a file one byte over its cap) and tells whether anything outside the
// state root was touched through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/base/WinError.h"

namespace plat::testing {

enum class Hostile { Fifo, LinkToFile, DanglingLink, Folder, OverCap };

inline constexpr Hostile kEveryHostile[] = {Hostile::Fifo, Hostile::LinkToFile, Hostile::DanglingLink,
                                            Hostile::Folder, Hostile::OverCap};
// For files another library opens by name, which have no cap of their own.
inline constexpr Hostile kHostileButSize[] = {Hostile::Fifo, Hostile::LinkToFile, Hostile::DanglingLink,
                                              Hostile::Folder};

inline const char* HostileName(Hostile kind)
{
    switch (kind) {
    case Hostile::Fifo: return "a FIFO";
    case Hostile::LinkToFile: return "a link to a file outside";
    case Hostile::DanglingLink: return "a dangling link";
    case Hostile::Folder: return "a folder";
    case Hostile::OverCap: return "one byte over the cap";
    }
    return "?";
}

// GoogleTest prints a kind by its name (a parameter's bytes would end up in CTest's test names).
inline void PrintTo(Hostile kind, std::ostream* os) { *os << HostileName(kind); }

// What the checked open answers for the kind.
inline DWORD RefusalOf(Hostile kind) { return kind == Hostile::OverCap ? ERROR_FILE_TOO_LARGE : ERROR_ACCESS_DENIED; }
// Words of the reason it gives for the log.
inline const char* RefusalReasonOf(Hostile kind)
{
    switch (kind) {
    case Hostile::LinkToFile:
    case Hostile::DanglingLink: return "symbolic link";
    case Hostile::Fifo:
    case Hostile::Folder: return "not a regular file";
    case Hostile::OverCap: return "larger than its limit";
    }
    return "?";
}

class HostileFiles {
public:
    static constexpr const char* kContent = "outside the state root\n";
    static constexpr mode_t kMode = 0644;

    HostileFiles()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-outside-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_outside = pattern;
        std::ofstream(Target(), std::ios::binary) << kContent;
        ::chmod(Target().c_str(), kMode);
    }
    ~HostileFiles()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_outside, ec);
    }
    HostileFiles(const HostileFiles&) = delete;
    HostileFiles& operator=(const HostileFiles&) = delete;

    std::string Target() const { return m_outside + "/target"; }
    std::string Nowhere() const { return m_outside + "/nowhere"; }

    // Replaces whatever is at path with the kind (its folder is made if missing).
    void Put(const std::string& path, Hostile kind, std::uint64_t cap = 0) const
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::remove_all(path);
        bool made = false;
        switch (kind) {
        case Hostile::Fifo: made = ::mkfifo(path.c_str(), 0600) == 0; break;
        case Hostile::LinkToFile: made = ::symlink(Target().c_str(), path.c_str()) == 0; break;
        case Hostile::DanglingLink: made = ::symlink(Nowhere().c_str(), path.c_str()) == 0; break;
        case Hostile::Folder: made = std::filesystem::create_directory(path); break;
        case Hostile::OverCap: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(cap + 1)) == 0;
            if (fd >= 0) ::close(fd);
            break;
        }
        }
        if (!made) throw std::runtime_error("cannot put " + std::string(HostileName(kind)) + " at " + path);
    }

    // The kind is still in place at path as it was put there: nothing replaced,
    // removed or filled it, and a link still leads where it led.
    bool StillThere(const std::string& path, Hostile kind, std::uint64_t cap = 0) const
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        std::error_code ec;
        switch (kind) {
        case Hostile::Fifo: return S_ISFIFO(st.st_mode);
        case Hostile::LinkToFile: return std::filesystem::read_symlink(path, ec) == Target();
        case Hostile::DanglingLink: return std::filesystem::read_symlink(path, ec) == Nowhere();
        case Hostile::Folder: return S_ISDIR(st.st_mode);
        case Hostile::OverCap: return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == cap + 1;
        }
        return false;
    }

    // The link target keeps its content and mode, and nothing appeared beside it.
    ::testing::AssertionResult OutsideUntouched() const
    {
        struct stat st {};
        if (::lstat(Target().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return ::testing::AssertionFailure() << Target() << " is gone";
        }
        if ((st.st_mode & 07777) != kMode) {
            return ::testing::AssertionFailure() << Target() << " changed its mode to " << std::oct
                                                 << (st.st_mode & 07777);
        }
        std::ifstream in(Target(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (text.str() != kContent) return ::testing::AssertionFailure() << Target() << " was written to";
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_outside)) ++entries;
        if (entries != 1) return ::testing::AssertionFailure() << "a file was created in " << m_outside;
        return ::testing::AssertionSuccess();
    }

    // Hands an existing file to another user, open to all (mode 0666), as one
    // that user could have planted. False when this process may not (not root):
    // the caller then skips.
    static bool GiveToAnotherUser(const std::string& path)
    {
        return ::chown(path.c_str(), kAnotherUser, kAnotherUser) == 0 && ::chmod(path.c_str(), 0666) == 0;
    }
    static constexpr uid_t kAnotherUser = 65534; // "nobody"

private:
    std::string m_outside;
};

} // namespace plat::testing
