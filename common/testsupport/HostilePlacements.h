#pragma once
// What an attacker with a foothold in the state root puts where the client expects
// one of its files: a FIFO, a symbolic link to a file outside the root, a dangling
// link, a folder. Tests place each in turn and check that the client refuses it
// and leaves the file outside the root as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testsupport {

enum class Hostile { Fifo, LinkToOutside, DanglingLink, Directory };

struct HostileKind {
    const char* name;
    Hostile kind;
};

inline constexpr HostileKind kHostileKinds[] = {
    {"a FIFO", Hostile::Fifo},
    {"a link to a file outside the root", Hostile::LinkToOutside},
    {"a dangling link", Hostile::DanglingLink},
    {"a folder", Hostile::Directory},
};

// A file outside the state root (its own temporary folder) that links point at,
// and a name beside it that does not exist, for the dangling link.
class OutsideTarget {
public:
    static constexpr mode_t kMode = 0644;
    static constexpr const char* kText = "not the client's\n";

    OutsideTarget()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-outside-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_folder = pattern;
        std::ofstream(File(), std::ios::binary) << kText;
        ::chmod(File().c_str(), kMode);
    }
    ~OutsideTarget()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    OutsideTarget(const OutsideTarget&) = delete;
    OutsideTarget& operator=(const OutsideTarget&) = delete;

    std::string File() const { return m_folder + "/target"; }
    std::string Missing() const { return m_folder + "/missing"; }

    // The file has its text and mode still, and nothing was created where the
    // dangling link points.
    bool Untouched() const
    {
        struct stat st {};
        if (::stat(File().c_str(), &st) != 0 || (st.st_mode & 07777) != kMode) return false;
        std::ifstream in(File(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str() == kText && !std::filesystem::exists(Missing());
    }

private:
    std::string m_folder;
};

// Replaces whatever is at `path` with the hostile kind; false when it could not.
inline bool PlaceHostile(Hostile kind, const std::string& path, const OutsideTarget& target)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (kind) {
    case Hostile::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Hostile::LinkToOutside: return ::symlink(target.File().c_str(), path.c_str()) == 0;
    case Hostile::DanglingLink: return ::symlink(target.Missing().c_str(), path.c_str()) == 0;
    case Hostile::Directory: return ::mkdir(path.c_str(), 0700) == 0;
    }
    return false;
}

} // namespace testsupport
