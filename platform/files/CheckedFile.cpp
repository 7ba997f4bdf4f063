#include "platform/files/CheckedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace plat::files {
namespace {

CheckedFault FaultOfMode(mode_t mode) noexcept
{
    if (S_ISLNK(mode)) return CheckedFault::SymbolicLink;
    if (!S_ISREG(mode)) return CheckedFault::NotRegularFile;
    return CheckedFault::None;
}

DWORD ErrorOfFault(CheckedFault fault) noexcept
{
    switch (fault) {
    case CheckedFault::None: return ERROR_SUCCESS;
    case CheckedFault::Missing: return ERROR_FILE_NOT_FOUND;
    case CheckedFault::SymbolicLink:
    case CheckedFault::NotRegularFile: return ERROR_ACCESS_DENIED;
    case CheckedFault::TooLarge: return ERROR_FILE_TOO_LARGE;
    case CheckedFault::Unusable: return ERROR_GEN_FAILURE;
    }
    return ERROR_GEN_FAILURE;
}

std::u16string ReasonOf(CheckedFault fault, DWORD error)
{
    switch (fault) {
    case CheckedFault::None: return {};
    case CheckedFault::Missing: return u"it does not exist";
    case CheckedFault::SymbolicLink: return u"it is a symbolic link";
    case CheckedFault::NotRegularFile: return u"it is not a regular file";
    case CheckedFault::TooLarge: return u"it is larger than its limit";
    case CheckedFault::Unusable: {
        std::u16string text = u"it cannot be opened";
        const std::u16string system = SystemMessageText(error);
        if (!system.empty()) text += u" (" + system + u")";
        return text;
    }
    }
    return {};
}

} // namespace

CheckedFile CheckedFile::OpenForRead(std::string_view path, std::uint64_t maxSize)
{
    return Open(path, O_RDONLY, 0, false, maxSize);
}

CheckedFile CheckedFile::OpenForWrite(std::string_view path, int flags, mode_t mode, std::uint64_t maxSize)
{
    const int allowed = O_CREAT | O_EXCL | O_TRUNC | O_APPEND;
    return Open(path, O_RDWR | (flags & allowed), mode, true, maxSize);
}

CheckedFile CheckedFile::Open(std::string_view path, int flags, mode_t mode, bool setMode, std::uint64_t maxSize)
{
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return {CheckedFault::Unusable, ERROR_INVALID_PARAMETER};
    }
    const std::string name(path);
    // O_TRUNC waits until the descriptor proved to be a regular file under its cap
    // is ours: truncating a FIFO or a device at open would already act on it.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(name.c_str(), openFlags, setMode ? mode : 0);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return {CheckedFault::SymbolicLink, ERROR_ACCESS_DENIED};
        if (err == ENOENT) return {CheckedFault::Missing, ERROR_FILE_NOT_FOUND};
        if (err == ENOTDIR) return {CheckedFault::Missing, ERROR_PATH_NOT_FOUND};
        // A FIFO opened for writing with nobody reading, or a device that refuses.
        if (err == ENXIO || err == EISDIR) return {CheckedFault::NotRegularFile, ERROR_ACCESS_DENIED};
        return {CheckedFault::Unusable, Win32FromErrno(err)};
    }
    CheckedFile file(CheckedFault::None, ERROR_SUCCESS);
    file.m_fd.Reset(fd);
    file.m_maxSize = maxSize;
    auto refuse = [&file](CheckedFault fault, DWORD error) {
        file.m_fd.Reset();
        file.m_fault = fault;
        file.m_error = error;
        return std::move(file);
    };

    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(CheckedFault::Unusable, Win32FromErrno(errno));
    if (const CheckedFault fault = FaultOfMode(st.st_mode); fault != CheckedFault::None) {
        return refuse(fault, ErrorOfFault(fault));
    }
    if (truncate) {
        if (::ftruncate(fd, 0) != 0) return refuse(CheckedFault::Unusable, Win32FromErrno(errno));
        st.st_size = 0;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxSize) return refuse(CheckedFault::TooLarge, ERROR_FILE_TOO_LARGE);
    if (setMode && (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        return refuse(CheckedFault::Unusable, Win32FromErrno(errno));
    }
    // A regular file: reads and writes may block as usual from here on.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        return refuse(CheckedFault::Unusable, Win32FromErrno(errno));
    }
    file.m_size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::u16string CheckedFile::Reason() const { return ReasonOf(m_fault, m_error); }

DWORD CheckedFile::ReadAll(std::string& out)
{
    out.clear();
    if (m_fd.Get() < 0) return m_error != ERROR_SUCCESS ? m_error : ERROR_INVALID_HANDLE;
    std::string data;
    data.reserve(static_cast<std::size_t>(m_size));
    char buffer[65536];
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(m_fd.Get(), buffer, sizeof buffer, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno);
        }
        if (n == 0) break;
        offset += static_cast<std::uint64_t>(n);
        if (offset > m_maxSize) return ERROR_FILE_TOO_LARGE;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    out = std::move(data);
    return ERROR_SUCCESS;
}

DWORD CheckPlainFileOrAbsent(std::string_view path, std::u16string* reason)
{
    const std::string name(path);
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return ERROR_SUCCESS;
        if (reason) *reason = ReasonOf(CheckedFault::Unusable, Win32FromErrno(err));
        return Win32FromErrno(err);
    }
    const CheckedFault fault = FaultOfMode(st.st_mode);
    if (reason) *reason = ReasonOf(fault, ErrorOfFault(fault));
    return ErrorOfFault(fault);
}

} // namespace plat::files
