#include "platform/power/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"

namespace plat::power {

namespace {

DWORD Errno(int err) { return Win32FromErrno(err); }

bool WriteAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}


} // namespace

DWORD ReadStateFile(const std::string& path, std::uint64_t maxSize, std::string* content)
{
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, maxSize);
    if (!file) return file.Error();
    std::string text;
    if (const DWORD rc = file.ReadAll(text); rc != ERROR_SUCCESS) return rc;
    *content = std::move(text);
    return ERROR_SUCCESS;
}

DWORD WriteStateFile(const std::string& path, const std::string& content, std::uint64_t maxSize, mode_t mode)
{
    if (content.size() > maxSize) return ERROR_FILE_TOO_LARGE;
    return files::WriteAtomically(path, content, mode);
}

DWORD AppendStateFile(const std::string& path, const std::string& record)
{
    files::CheckedFile file = files::CheckedFile::OpenForWrite(path, O_CREAT | O_APPEND, 0600, kUncapped);
    if (!file) return file.Error();
    if (!WriteAll(file.Descriptor(), record) || ::fdatasync(file.Descriptor()) != 0) return Errno(errno);
    return ERROR_SUCCESS;
}

StateFileLock::StateFileLock(const std::string& lockPath)
{
    files::CheckedFile file = files::CheckedFile::OpenForWrite(lockPath, O_CREAT, 0600, kUncapped);
    if (!file) {
        m_error = file.Error();
        return;
    }
    m_fd = file.Release();
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        m_error = Errno(errno);
        ::close(m_fd);
        m_fd = -1;
        return;
    }
}

StateFileLock::~StateFileLock()
{
    if (m_fd >= 0) ::close(m_fd); // closing releases the lock
}

} // namespace plat::power
