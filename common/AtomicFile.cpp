#include "common/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace {

[[noreturn]] void Fail(const CSourceLocation& loc, int err, const char* step, const std::string& path)
{
    ThrowOSError(loc, plat::Win32FromErrno(err), u"Could not write file {0:%S} ({1:%S})", path, step);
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

} // namespace

void WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode)
{
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) Fail(QX_HERE, errno, "create", path);

    const char* step = nullptr;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) step = "chmod";
    else if (!WriteAll(fd, bytes)) step = "write";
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
        Fail(QX_HERE, err, step, path);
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
