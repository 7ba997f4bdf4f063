#include "kestrovaqx/usage/UsageFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/AtomicFile.h"
#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "platform/files/CheckedFile.h"

DefaultStreamProvider::DefaultStreamProvider(std::u16string dataDir)
    : m_dataDir(ToUtf8(dataDir)), m_usagePath(ToUtf8(JoinPath(dataDir, kUsageFile))),
      m_partialPath(ToUtf8(JoinPath(dataDir, kPartialFile)))
{
}

namespace {

constexpr std::string_view kNextMark = ".next-";

} // namespace

std::string DefaultStreamProvider::NextUsagePath(unsigned year, unsigned month, unsigned day) const
{
    char date[32];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u", year % 10000, month % 100, day % 100);
    return m_usagePath + std::string(kNextMark) + date;
}

void DefaultStreamProvider::WriteNextUsage(const std::string& nextPath, const std::string& text) const
{
    WriteFileAtomically(nextPath, text);
}

bool DefaultStreamProvider::CommitNextUsage(const std::string& nextPath) const
{
    std::u16string reason;
    if (const DWORD refused = plat::files::CheckPlainFileOrAbsent(m_usagePath, &reason); refused != ERROR_SUCCESS) {
        LogOSError(QX_HERE, refused, u"Could not replace {0:%s}: {1:%s}", FromUtf8(m_usagePath), reason);
        return false;
    }
    if (::rename(nextPath.c_str(), m_usagePath.c_str()) != 0) {
        LogOSError(QX_HERE, plat::Win32FromErrno(errno), u"Could not rename {0:%s} to {1:%s}", FromUtf8(nextPath),
                   FromUtf8(m_usagePath));
        return false;
    }
    return true;
}

std::vector<std::string> DefaultStreamProvider::NextUsageFiles() const
{
    std::vector<std::string> found;
    const int dir = ::open(m_dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return found;
    DIR* entries = ::fdopendir(dir);
    if (entries == nullptr) {
        ::close(dir);
        return found;
    }
    const std::string prefix = std::string("usage.txt") + std::string(kNextMark);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name(entry->d_name);
        struct stat st {};
        if (name.size() != prefix.size() + 10 || name.substr(0, prefix.size()) != prefix) continue;
        if (::fstatat(::dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back(JoinPath(m_dataDir, std::string(name)));
    }
    ::closedir(entries);
    std::sort(found.begin(), found.end());
    return found;
}

void DefaultStreamProvider::RemoveNextUsage(const std::string& nextPath) const { ::unlink(nextPath.c_str()); }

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
