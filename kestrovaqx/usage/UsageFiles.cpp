#include "kestrovaqx/usage/UsageFiles.h"

#include <unistd.h>

#include <cerrno>

#include "common/AtomicFile.h"
#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "platform/files/CheckedFile.h"

DefaultStreamProvider::DefaultStreamProvider(std::u16string dataDir)
    : m_usagePath(ToUtf8(JoinPath(dataDir, kUsageFile))), m_partialPath(ToUtf8(JoinPath(dataDir, kPartialFile)))
{
}

std::optional<std::string> DefaultStreamProvider::Read(const std::string& path, std::uint64_t cap)
{
    plat::files::CheckedFile file = plat::files::CheckedFile::OpenForRead(path, cap);
    if (file.Fault() == plat::files::CheckedFault::Missing) return std::nullopt;
    std::string text;
    const DWORD error = file.Ok() ? file.ReadAll(text) : file.Error();
    if (error != ERROR_SUCCESS) {
        LogOSError(QX_HERE, error, u"Could not read {0:%s}: {1:%s}", FromUtf8(path), file.Reason());
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> DefaultStreamProvider::ReadUsage() const { return Read(m_usagePath, kMaxUsageBytes); }
std::optional<std::string> DefaultStreamProvider::ReadPartial() const { return Read(m_partialPath, kMaxPartialBytes); }

void DefaultStreamProvider::WriteUsage(const std::string& text) const { WriteFileAtomically(m_usagePath, text); }
void DefaultStreamProvider::WritePartial(const std::string& text) const { WriteFileAtomically(m_partialPath, text); }

bool DefaultStreamProvider::RemoveUsage() const { return ::unlink(m_usagePath.c_str()) == 0; }
bool DefaultStreamProvider::RemovePartial() const { return ::unlink(m_partialPath.c_str()) == 0; }
