#include "platform/files/AtomicWrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/files/CheckedFile.h"
#include "platform/files/UniqueFd.h"

namespace plat::files {
namespace {

// Names already taken (a leftover of a crashed writer, or planted) are skipped;
// this many in a row means something is wrong with the folder.
constexpr int kTempNameAttempts = 100;

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool AllDigits(std::string_view text)
{
    if (text.empty() || text.size() > 19) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The writer's process id when the name is one of our temporary files
// ("<target>.tmp-<pid>-<n>"), else 0.
pid_t TemporaryFileWriter(std::string_view name)
{
    const std::size_t mark = name.rfind(".tmp-");
    if (mark == std::string_view::npos) return 0;
    const std::string_view rest = name.substr(mark + 5);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !AllDigits(rest.substr(0, dash)) || !AllDigits(rest.substr(dash + 1)))
        return 0;
    const unsigned long long pid = std::strtoull(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    return pid == 0 || pid > 0x3FFFFFFF ? 0 : static_cast<pid_t>(pid);
}

bool ProcessIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A writer killed between creating its temporary file and renaming it leaves
// the file behind, and nothing else would ever remove it. Those of processes no
// longer running go when the folder is next written. Everything is done relative
// to the folder's descriptor and by name within it, and only regular files are
// removed: a link of that name is not followed, and whatever else sits there stays.
void RemoveTemporaryFilesOfGoneWriters(int dir)
{
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(entries)) {
        const pid_t writer = TemporaryFileWriter(entry->d_name);
        if (writer == 0 || writer == self || !ProcessIsGone(writer)) continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(entries);
}

CheckedFile CreateTemporary(const std::string& path, mode_t mode, std::string& tempPath)
{
    static std::atomic<std::uint64_t> s_counter{0};
    const std::string prefix = path + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 1;; ++attempt) {
        tempPath = prefix + std::to_string(s_counter.fetch_add(1));
        CheckedFile file = CheckedFile::OpenForWrite(tempPath, O_CREAT | O_EXCL, mode, 0);
        if (file || file.Error() != ERROR_ALREADY_EXISTS || attempt == kTempNameAttempts) return file;
    }
}

} // namespace

DWORD WriteAtomically(const std::string& path, std::string_view bytes, mode_t mode, const char** failedStep)
{
    const char* unused = nullptr;
    const char*& step = failedStep ? *failedStep : unused;
    step = nullptr;
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // No sweep in a folder that is a link: it may lead anywhere.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() >= 0) RemoveTemporaryFilesOfGoneWriters(dir.Get());
    std::string temp;
    CheckedFile file = CreateTemporary(path, mode, temp);
    if (!file) {
        step = "create";
        return file.Error();
    }
    const int fd = file.Release();
    if (!WriteAll(fd, bytes)) step = "write";
    else if (::fsync(fd) != 0) step = "fsync";
    int err = step ? errno : 0;
    if (::close(fd) != 0 && !step) {
        step = "close";
        err = errno;
    }
    if (!step && ::rename(temp.c_str(), path.c_str()) != 0) {
        step = "rename";
        err = errno;
    }
    if (step) {
        ::unlink(temp.c_str());
        return Win32FromErrno(err);
    }
    if (dir.Get() < 0) dir = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) ::fsync(dir.Get());
    return ERROR_SUCCESS;
}

} // namespace plat::files
