#include "common/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"

namespace {

using plat::files::CheckedFile;

// Names already taken (a leftover of a crashed writer, or planted) are skipped;
// this many in a row means something is wrong with the folder.
constexpr int kTempNameAttempts = 100;

[[noreturn]] void Fail(const CSourceLocation& loc, DWORD code, const char* step, const std::string& path)
{
    ThrowOSError(loc, code, u"Could not write file {0:%S} ({1:%S})", path, step);
    throw COSException(static_cast<std::int32_t>(ERROR_GEN_FAILURE)); // not reached: the code is never 0
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A new file of its own next to the target, created exclusively (a link or
// anything else already there is never opened) with the final mode.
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

void WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode)
{
    // The rename would replace a link, a FIFO or a device in the target's place
    // without a word (and fail late on a folder): anything but a regular file
    // there is refused, naming the path, and left as it is.
    std::u16string reason;
    if (const DWORD refused = plat::files::CheckPlainFileOrAbsent(path, &reason); refused != ERROR_SUCCESS) {
        ThrowOSError(QX_HERE, refused, u"Could not write file {0:%S}: {1:%s}", path, reason);
    }
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temp;
    CheckedFile file = CreateTemporary(path, static_cast<mode_t>(mode), temp);
    if (!file) Fail(QX_HERE, file.Error(), "create", path);

    const int fd = file.Release();
    const char* step = nullptr;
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
        Fail(QX_HERE, plat::Win32FromErrno(err), step, path);
    }
    // Make the rename itself durable; the new content is in place either way.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void WriteFileAtomically(const std::u16string& path, std::string_view bytes, unsigned mode)
{
    WriteFileAtomically(plat::Utf16ToUtf8(path), bytes, mode);
}
