#pragma once
// Replaces a file's content all at once: the bytes go to a temporary file in the
// same folder, which is flushed to disk and renamed over the target, so a reader
// or a crash sees the old content or the new one, never a mixture or a truncated
// file.
#include <string>
#include <string_view>

// Writes the file (UTF-8 path) with the mode (owner-only by default), the
// temporary file created exclusively through the checked open. A symbolic link,
// folder, FIFO, socket or device in the target's place is refused
// (ERROR_ACCESS_DENIED, the message naming the path) and left as it is, never
// followed nor replaced. Raises COSException with the Win32 code of the failure
// (after logging it); the target is then unchanged and no temporary file is left
// behind.
void WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0600);
void WriteFileAtomically(const std::u16string& path, std::string_view bytes, unsigned mode = 0600);
