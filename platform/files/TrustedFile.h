#pragma once
// The check for a file whose contents decide what this process runs, loads or
// reads as its settings. Whoever could change such a file, or put another in its
// place, could take the process over, so the file must be
// - in a folder owned by root or by this process's user and writable by its
//   owner only (nobody else can swap the file by name);
// - a regular file, its last component no symbolic link;
// - owned by root or by this process's user and writable by its owner only.
//
// The folder is opened first and the file opened relative to it (O_NOFOLLOW);
// every verdict comes from fstat of those descriptors, so what was checked is
// what the caller reads through Descriptor(). A caller that must hand the path
// to someone else (to start or load the file) relies on the folder check:
// nobody else can put another file there. The folders above are examined only
// when asked (Ancestors::Examined): then each, from "/" down (the canonical
// path, each component opened from the one above without following a link),
// must be owned by root or by this process's user and writable by its owner
// only, or be a root-owned folder with the sticky bit (as /tmp: nobody else may
// rename what root put there). Whoever could write one of them could swap the
// whole tree below it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/WinError.h"
#include "platform/files/UniqueFd.h"

namespace plat::files {

// A file with faults of its own and in a bad folder is refused for its own; a
// missing file is Missing only when its folder passed.
enum class TrustFault {
    None,
    FolderMissing,  // ERROR_PATH_NOT_FOUND (a part of the path is missing or no folder)
    FolderUnusable, // the folder cannot be opened or examined (Error() says why)
    FolderOwner,    // these eight: ERROR_ACCESS_DENIED
    FolderWritable,
    AncestorOwner,  // a folder above the file's (Ancestors::Examined only)
    AncestorWritable,
    SymbolicLink,
    NotRegularFile,
    Owner,
    Writable,
    Missing,  // ERROR_FILE_NOT_FOUND
    Unusable, // the file cannot be opened or examined (Error() says why)
};

class TrustedFile {
public:
    enum class Ancestors { Unexamined, Examined };
    // Opens and checks the file. The path is UTF-8; a relative path is taken from
    // the current folder.
    static TrustedFile Open(std::string_view path, Ancestors ancestors = Ancestors::Unexamined);

    TrustedFile(TrustedFile&&) noexcept = default;
    TrustedFile& operator=(TrustedFile&&) noexcept = default;

    bool Trusted() const noexcept { return m_fault == TrustFault::None; }
    TrustFault Fault() const noexcept { return m_fault; }
    // ERROR_SUCCESS when trusted, else the Win32 code of the refusal.
    DWORD Error() const noexcept { return m_error; }
    // Why the file is refused, for the log ("it is a symbolic link", "its folder
    // is writable by group or others", ...); empty when trusted.
    std::u16string Reason() const;
    // The open file (read-only, close-on-exec); -1 unless trusted. Owned: it
    // closes with this object.
    int Descriptor() const noexcept { return m_fd.Get(); }
    // The file's size when it was checked.
    std::uint64_t Size() const noexcept { return m_size; }

private:
    TrustedFile(TrustFault fault, DWORD error) noexcept : m_fault(fault), m_error(error) {}
    TrustedFile(TrustFault fault, DWORD error, std::string folder) noexcept
        : m_fault(fault), m_error(error), m_folder(std::move(folder))
    {
    }

    TrustFault m_fault;
    DWORD m_error;
    std::string m_folder; // the folder above that was refused
    UniqueFd m_fd;
    std::uint64_t m_size = 0;
};

// The owner rule alone, for state files that steer the process but that others
// may be let read (the registry hive, the event store, the configuration files):
// owned by root or by this process's user. Who may read them is left to their
// modes. ERROR_SUCCESS, or ERROR_ACCESS_DENIED with the reason when asked for.
// For an open file:
DWORD CheckTrustedOwner(int fd, std::u16string* reason = nullptr);
// For a file another library opens by name (the last component not followed);
// nothing there passes:
DWORD CheckTrustedOwnerOrAbsent(std::string_view path, std::u16string* reason = nullptr);

} // namespace plat::files
