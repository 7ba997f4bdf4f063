#include "platform/power/PowerStoreCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"

namespace plat::power {

bool StoreCache::Settled(const struct stat& st, FILETIME now) noexcept
{
    // The later of the two: a hand edit may set the mtime back, never the ctime.
    const struct timespec& changed = std::max(st.st_mtim, st.st_ctim, [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    });
    if (changed.tv_sec < 0) return true; // before 1970: long ago, whatever the clock
    const std::int64_t ticks = static_cast<std::int64_t>(FileTimeFromUnixSeconds(changed.tv_sec)) +
                               static_cast<std::int64_t>(changed.tv_nsec / 100);
    return static_cast<std::int64_t>(now) - ticks >= static_cast<std::int64_t>(kUnsettled);
}

void StoreCache::Keep(const std::string& path, StoreData data, std::optional<std::string> text)
{
    m_valid = true;
    m_path = path;
    m_data = std::move(data);
    m_text = std::move(text);
}

DWORD StoreCache::Load(const std::string& path)
{
    const bool kept = m_valid && m_path == path;
    if (kept && m_checked) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && files::FileIdentityOf(st) == *m_checked)
            return ERROR_SUCCESS;
    }
    m_checked.reset();

    files::CheckedFile file = files::CheckedFile::OpenForRead(path, kPowerSchemeStoreMaxSize);
    if (!file) {
        if (file.Error() != ERROR_FILE_NOT_FOUND) return file.Error();
        // No file: the seed, which is always the same.
        if (!kept || m_text) Keep(path, DefaultStore(), std::nullopt);
        return ERROR_SUCCESS;
    }
    // The clock before the file's times: a write after this reading gets a later
    // time than the file shows, so a settled file that still shows them is unchanged.
    const FILETIME now = Clock().Now();
    struct stat st;
    if (::fstat(file.Descriptor(), &st) != 0) return Win32FromErrno(errno);
    std::string content;
    if (const DWORD rc = file.ReadAll(content); rc != ERROR_SUCCESS) return rc;
    ++m_reads;
    if (!kept || m_text != content) {
        StoreData parsed;
        ++m_parses;
        if (!Parse(content, &parsed)) {
            m_valid = false;
            return ERROR_INVALID_DATA;
        }
        Keep(path, std::move(parsed), std::move(content));
    }
    if (Settled(st, now)) m_checked = files::FileIdentityOf(st);
    return ERROR_SUCCESS;
}

void StoreCache::Stored(const std::string& path, StoreData data, std::string text)
{
    Keep(path, std::move(data), std::move(text));
    m_checked.reset();
}

} // namespace plat::power
