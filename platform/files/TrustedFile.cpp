#include "platform/files/TrustedFile.h"

#include "platform/base/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace plat::files {
namespace {

bool TrustedOwner(const struct stat& st) noexcept
{
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool WritableByOthers(const struct stat& st) noexcept
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::u16string CannotExamine(const char16_t* what, DWORD error)
{
    std::u16string text = what;
    const std::u16string system = SystemMessageText(error);
    if (!system.empty()) text += u" (" + system + u")";
    return text;
}

// The folders from "/" down to `folder` (its canonical path), each opened from
// the one above without following a link: those above `folder` checked, and
// `folder` itself opened (O_PATH) into *opened. A fault names the folder.
TrustFault WalkAncestors(const std::string& folder, UniqueFd* opened, DWORD* error, std::string* refused)
{
    char* canonical = ::realpath(folder.c_str(), nullptr);
    if (canonical == nullptr) {
        *error = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno);
        return errno == ENOENT || errno == ENOTDIR ? TrustFault::FolderMissing : TrustFault::FolderUnusable;
    }
    const std::string path = canonical;
    std::free(canonical);
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked;
    std::size_t at = 1;
    for (;;) {
        if (dir.Get() < 0) {
            *error = Win32FromErrno(errno);
            *refused = walked.empty() ? "/" : walked;
            return TrustFault::FolderUnusable;
        }
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (at >= path.size()) break; // dir is the folder itself
        // A folder above the file's: nobody else may rename or replace what it holds.
        struct stat st {};
        if (::fstat(dir.Get(), &st) != 0) {
            *error = Win32FromErrno(errno);
            *refused = walked.empty() ? "/" : walked;
            return TrustFault::FolderUnusable;
        }
        const bool stickyRoots = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if (!TrustedOwner(st) || (WritableByOthers(st) && !stickyRoots)) {
            *error = ERROR_ACCESS_DENIED;
            *refused = walked.empty() ? "/" : walked;
            return !TrustedOwner(st) ? TrustFault::AncestorOwner : TrustFault::AncestorWritable;
        }
        const std::string name = path.substr(at, end - at);
        walked += "/" + name;
        dir.Reset(::openat(dir.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        at = end + 1;
    }
    *opened = std::move(dir);
    return TrustFault::None;
}

} // namespace

TrustedFile TrustedFile::Open(std::string_view path, Ancestors ancestors)
{
    if (path.empty()) return {TrustFault::Unusable, ERROR_INVALID_PARAMETER};
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string_view::npos ? std::string(".")
                               : slash == 0                    ? std::string("/")
                                                               : std::string(path.substr(0, slash));
    // "folder/" names the folder itself: no regular file.
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string name = last.empty() ? std::string(".") : std::string(last);

    // O_PATH: the folder need not be readable, only searchable, to be checked.
    UniqueFd dir;
    if (ancestors == Ancestors::Examined) {
        DWORD error = ERROR_SUCCESS;
        std::string refused;
        if (const TrustFault fault = WalkAncestors(folder, &dir, &error, &refused); fault != TrustFault::None)
            return {fault, error, std::move(refused)};
    } else {
        dir.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat st {};
    if (dir.Get() < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return {TrustFault::FolderMissing, ERROR_PATH_NOT_FOUND};
        return {TrustFault::FolderUnusable, Win32FromErrno(err)};
    }
    if (::fstat(dir.Get(), &st) != 0) return {TrustFault::FolderUnusable, Win32FromErrno(errno)};
    // The file's own faults are named first; a missing file only once its folder
    // has passed.
    const TrustFault folderFault = !TrustedOwner(st)     ? TrustFault::FolderOwner
                                   : WritableByOthers(st) ? TrustFault::FolderWritable
                                                          : TrustFault::None;
    auto missing = [&]() -> TrustedFile {
        if (folderFault != TrustFault::None) return {folderFault, ERROR_ACCESS_DENIED};
        return {TrustFault::Missing, ERROR_FILE_NOT_FOUND};
    };

    // A first look by name, so a FIFO or a device is never opened.
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) return missing();
        return {TrustFault::Unusable, Win32FromErrno(err)};
    }
    if (S_ISLNK(st.st_mode)) return {TrustFault::SymbolicLink, ERROR_ACCESS_DENIED};
    if (!S_ISREG(st.st_mode)) return {TrustFault::NotRegularFile, ERROR_ACCESS_DENIED};

    // The verdict comes from the open file: the name may have changed meanwhile.
    UniqueFd file(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0) {
        const int err = errno;
        if (err == ELOOP) return {TrustFault::SymbolicLink, ERROR_ACCESS_DENIED};
        if (err == ENOENT) return missing();
        return {TrustFault::Unusable, Win32FromErrno(err)};
    }
    if (::fstat(file.Get(), &st) != 0) return {TrustFault::Unusable, Win32FromErrno(errno)};
    if (!S_ISREG(st.st_mode)) return {TrustFault::NotRegularFile, ERROR_ACCESS_DENIED};
    if (!TrustedOwner(st)) return {TrustFault::Owner, ERROR_ACCESS_DENIED};
    if (WritableByOthers(st)) return {TrustFault::Writable, ERROR_ACCESS_DENIED};
    if (folderFault != TrustFault::None) return {folderFault, ERROR_ACCESS_DENIED};

    TrustedFile trusted(TrustFault::None, ERROR_SUCCESS);
    trusted.m_fd = std::move(file);
    trusted.m_size = static_cast<std::uint64_t>(st.st_size);
    return trusted;
}

namespace {

DWORD OwnerVerdict(const struct stat& st, std::u16string* reason)
{
    if (TrustedOwner(st)) return ERROR_SUCCESS;
    if (reason) *reason = u"it is not owned by root or by the service's user";
    return ERROR_ACCESS_DENIED;
}

} // namespace

DWORD CheckTrustedOwner(int fd, std::u16string* reason)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const DWORD error = Win32FromErrno(errno);
        if (reason) *reason = CannotExamine(u"it cannot be examined", error);
        return error;
    }
    return OwnerVerdict(st, reason);
}

DWORD CheckTrustedOwnerOrAbsent(std::string_view path, std::u16string* reason)
{
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) {
        if (errno == ENOENT) return ERROR_SUCCESS;
        const DWORD error = Win32FromErrno(errno);
        if (reason) *reason = CannotExamine(u"it cannot be examined", error);
        return error;
    }
    return OwnerVerdict(st, reason);
}

std::u16string TrustedFile::Reason() const
{
    switch (m_fault) {
    case TrustFault::None: return {};
    case TrustFault::FolderMissing: return u"its folder does not exist";
    case TrustFault::FolderUnusable:
        return CannotExamine(m_folder.empty() ? u"its folder cannot be examined"
                                              : (u"a folder above it, " + Utf8ToUtf16(m_folder) + u", cannot be examined").c_str(),
                             m_error);
    case TrustFault::FolderOwner: return u"its folder is not owned by root or by the service's user";
    case TrustFault::FolderWritable: return u"its folder is writable by group or others";
    case TrustFault::AncestorOwner:
        return u"a folder above it, " + Utf8ToUtf16(m_folder) + u", is not owned by root or by the service's user";
    case TrustFault::AncestorWritable:
        return u"a folder above it, " + Utf8ToUtf16(m_folder) + u", is writable by group or others";
    case TrustFault::SymbolicLink: return u"it is a symbolic link";
    case TrustFault::NotRegularFile: return u"it is not a regular file";
    case TrustFault::Owner: return u"it is not owned by root or by the service's user";
    case TrustFault::Writable: return u"it is writable by group or others";
    case TrustFault::Missing: return u"it does not exist";
    case TrustFault::Unusable: return CannotExamine(u"it cannot be examined", m_error);
    }
    return {};
}

} // namespace plat::files
