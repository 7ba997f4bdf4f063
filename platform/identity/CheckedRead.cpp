#include "platform/identity/CheckedRead.h"

#include <unistd.h>

#include <cerrno>

#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"

namespace plat::sec::detail {

namespace {

// /proc files say they are empty: the reads go to the end, not to the size
// given, and stop at the cap.
files::CheckedFile Open(const std::string& path) { return files::CheckedFile::OpenForRead(path, kMaxSmallFileBytes); }

DWORD ErrorOf(const files::CheckedFile& file)
{
    switch (file.Fault()) {
    case files::CheckedFault::None: return ERROR_SUCCESS;
    case files::CheckedFault::Missing: return ERROR_FILE_NOT_FOUND;
    case files::CheckedFault::SymbolicLink: return Win32FromErrno(ELOOP);
    case files::CheckedFault::NotRegularFile:
    case files::CheckedFault::TooLarge: return ERROR_INVALID_DATA;
    case files::CheckedFault::Unusable: return file.Error();
    }
    return file.Error();
}

} // namespace

DWORD ReadSmallFile(const std::string& path, std::string* content)
{
    files::CheckedFile file = Open(path);
    if (DWORD rc = ErrorOf(file)) return rc;
    std::string text;
    const DWORD rc = file.ReadAll(text);
    if (rc == ERROR_FILE_TOO_LARGE) return ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) return rc;
    *content = std::move(text);
    return ERROR_SUCCESS;
}

DWORD ReadProcessFile(const std::string& path, std::string* content)
{
    files::CheckedFile file = Open(path);
    if (DWORD rc = ErrorOf(file)) return rc;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.Descriptor(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno);
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxSmallFileBytes) return ERROR_INVALID_DATA;
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
    }
    *content = std::move(text);
    return ERROR_SUCCESS;
}

} // namespace plat::sec::detail
