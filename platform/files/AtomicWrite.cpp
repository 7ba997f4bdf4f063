#include "platform/files/AtomicWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/files/CheckedFile.h"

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
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ERROR_SUCCESS;
}

} // namespace plat::files
