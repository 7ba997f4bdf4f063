#include "common/AtomicFile.h"

#include <cstdint>

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"

namespace {

[[noreturn]] void Fail(const CSourceLocation& loc, DWORD code, const char* step, const std::string& path)
{
    ThrowOSError(loc, code, u"Could not write file {0:%S} ({1:%S})", path, step);
    throw COSException(static_cast<std::int32_t>(ERROR_GEN_FAILURE)); // not reached: the code is never 0
}

} // namespace

void WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode)
{
    // The rename would replace a link, a FIFO or a device in the target's place
    // without a word (and fail late on a folder): anything but a regular file
    // there is refused, naming the path, and left as it is.
    std::u16string reason;
    if (const DWORD refused = plat::files::CheckPlainFileOrAbsent(path, &reason); refused != ERROR_SUCCESS) {
        ThrowOSError(QX_HERE, refused, u"Could not write file {0:%S}: {1:%s}", path, reason);
    }
    const char* step = nullptr;
    if (const DWORD code = plat::files::WriteAtomically(path, bytes, static_cast<mode_t>(mode), &step)) {
        Fail(QX_HERE, code, step, path);
    }
}

void WriteFileAtomically(const std::u16string& path, std::string_view bytes, unsigned mode)
{
    WriteFileAtomically(plat::Utf16ToUtf8(path), bytes, mode);
}
