#include "platform/identity/CheckedRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/WinError.h"

namespace plat::sec::detail {

DWORD ReadSmallFile(const std::string& path, std::string* content)
{
    // O_NONBLOCK: a FIFO put in a file's place must not hold the reader up; it is
    // refused below like any other file that is not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_INVALID_DATA;
    }
    // /proc files say they are empty: read to the end, not to the size given.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Win32FromErrno(err);
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > kMaxSmallFileBytes) {
            ::close(fd);
            return ERROR_INVALID_DATA;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    *content = std::move(text);
    return ERROR_SUCCESS;
}

} // namespace plat::sec::detail
