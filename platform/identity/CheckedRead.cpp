#include "platform/identity/CheckedRead.h"

#include <cerrno>

#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"

namespace plat::sec::detail {

DWORD ReadSmallFile(const std::string& path, std::string* content)
{
    // /proc files say they are empty: the checked read goes to the end, not to
    // the size given, and stops at the cap.
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, kMaxSmallFileBytes);
    switch (file.Fault()) {
    case files::CheckedFault::None: break;
    case files::CheckedFault::Missing: return ERROR_FILE_NOT_FOUND;
    case files::CheckedFault::SymbolicLink: return Win32FromErrno(ELOOP);
    case files::CheckedFault::NotRegularFile:
    case files::CheckedFault::TooLarge: return ERROR_INVALID_DATA;
    case files::CheckedFault::Unusable: return file.Error();
    }
    std::string text;
    const DWORD rc = file.ReadAll(text);
    if (rc == ERROR_FILE_TOO_LARGE) return ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) return rc;
    *content = std::move(text);
    return ERROR_SUCCESS;
}

} // namespace plat::sec::detail
