#pragma once
// The one way the client and its stand-ins open a file of their own state (under
// the state root, the data, log and configuration folders). Whatever sits in its
// place, the open never follows a symbolic link, never blocks on a FIFO or a
// device, and never hands back anything but a regular file:
// - the last component is opened with O_NOFOLLOW (a link is refused), reads with
//   O_NONBLOCK so a FIFO cannot hang the caller, O_NOCTTY for a terminal;
// - fstat of the open descriptor must show a regular file;
// - the caller names a size cap; a file over it is refused before a byte is read;
// - a mode is set with fchmod on the open descriptor, never chmod on a path,
//   so it reaches the file that was opened and nothing else.
// Refusals carry a Win32 code (ERROR_ACCESS_DENIED for a link or a file that is
// not regular, ERROR_FILE_TOO_LARGE past the cap, the errno's code otherwise) and
// a reason for the log.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/WinError.h"
#include "platform/files/UniqueFd.h"

namespace plat::files {

enum class CheckedFault {
    None,
    Missing,        // ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND for a missing folder)
    SymbolicLink,   // ERROR_ACCESS_DENIED
    NotRegularFile, // ERROR_ACCESS_DENIED: a folder, FIFO, socket or device
    TooLarge,       // ERROR_FILE_TOO_LARGE
    Unusable,       // the open, fstat, fchmod or read failed (Error() says why)
};

class CheckedFile {
public:
    // An existing file, read-only.
    static CheckedFile OpenForRead(std::string_view path, std::uint64_t maxSize);
    // Read and write; `flags` may add O_CREAT, O_EXCL, O_TRUNC and O_APPEND. The
    // file ends with `mode` (set through the descriptor, so whatever the umask or
    // the mode it had). maxSize caps the size it has when opened.
    static CheckedFile OpenForWrite(std::string_view path, int flags, mode_t mode, std::uint64_t maxSize);

    CheckedFile(CheckedFile&&) noexcept = default;
    CheckedFile& operator=(CheckedFile&&) noexcept = default;

    bool Ok() const noexcept { return m_fault == CheckedFault::None; }
    explicit operator bool() const noexcept { return Ok(); }
    CheckedFault Fault() const noexcept { return m_fault; }
    DWORD Error() const noexcept { return m_error; }
    // Why the file was refused, for the log; empty when open.
    std::u16string Reason() const;
    // The open descriptor (close-on-exec, blocking again after the checks); -1
    // when refused. Owned by this object unless released.
    int Descriptor() const noexcept { return m_fd.Get(); }
    int Release() noexcept { return m_fd.Release(); }
    // The size when opened.
    std::uint64_t Size() const noexcept { return m_size; }
    std::uint64_t MaxSize() const noexcept { return m_maxSize; }

    // Reads the file from its start, never more than the cap: a file that grew
    // past it since the open is refused (ERROR_FILE_TOO_LARGE) and `out` left empty.
    DWORD ReadAll(std::string& out);

private:
    CheckedFile(CheckedFault fault, DWORD error) noexcept : m_fault(fault), m_error(error) {}
    static CheckedFile Open(std::string_view path, int flags, mode_t mode, bool setMode, std::uint64_t maxSize);

    CheckedFault m_fault;
    DWORD m_error;
    UniqueFd m_fd;
    std::uint64_t m_size = 0;
    std::uint64_t m_maxSize = 0;
};

// For a file another library opens by name (SQLite's database, journal, -wal and
// -shm files): ERROR_SUCCESS when nothing is there or a regular file is, else the
// code of the refusal, with its reason when asked for.
DWORD CheckPlainFileOrAbsent(std::string_view path, std::u16string* reason = nullptr);

} // namespace plat::files
