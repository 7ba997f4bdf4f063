// RegisterWindowMessageW over the session's table of names (Hooks.h).
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/Hooks.h"
#include "platform/window/WindowAttributes.h"

namespace plat::window {

namespace {

constexpr std::string_view kMessagesHeader = "KestrovaWindowMessages\t1\n";
constexpr char kMessagesFileName[] = "messages.txt";
constexpr UINT kFirstMessageId = 0xC000;
constexpr UINT kLastMessageId = 0xFFFF;
constexpr std::size_t kMaxMessageName = 255;
constexpr std::uint64_t kMaxMessagesBytes = 4 * 1024 * 1024;

// Names this process has learnt, by table and upper-cased name: an id once
// given never changes. Made at first use: a library's constructor may register
// before this file's globals are set up.
struct NameCache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::u16string>, UINT> ids;
};
NameCache& Cache()
{
    static NameCache cache;
    return cache;
}

// The names in id order from kFirstMessageId; false for a damaged table.
bool ParseNames(std::string_view text, std::vector<std::u16string>* names)
{
    if (text.compare(0, kMessagesHeader.size(), kMessagesHeader) != 0) return false;
    text.remove_prefix(kMessagesHeader.size());
    std::set<std::u16string> seen;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t tab = text.find('\t');
        if (end == std::string_view::npos || tab == std::string_view::npos || tab > end) return false;
        char expected[16];
        std::snprintf(expected, sizeof expected, "0x%04x", static_cast<unsigned>(kFirstMessageId + names->size()));
        std::u16string name;
        if (text.substr(0, tab) != expected || !detail::UnescapeText(text.substr(tab + 1, end - tab - 1), &name) ||
            name.empty() || name.size() > kMaxMessageName || !seen.insert(ToUpperCopy(name)).second ||
            kFirstMessageId + names->size() > kLastMessageId)
            return false;
        names->push_back(std::move(name));
        text.remove_prefix(end + 1);
    }
    return true;
}

DWORD Register(const std::string& folder, const std::u16string& name, UINT* id)
{
    if (DWORD rc = EnsureStateFolder(folder)) return rc;
    const std::string path = StatePath(folder + "/" + kMessagesFileName);
    // The session's user and the machine's owner both register names, and
    // either may make the lock first.
    files::CheckedFile lock = files::CheckedFile::OpenForWrite(path + ".lock", O_CREAT, 0666, 0);
    if (!lock) return lock.Error();
    while (::flock(lock.Descriptor(), LOCK_EX) != 0) {
        if (errno != EINTR) return ERROR_LOCK_VIOLATION;
    }
    std::vector<std::u16string> names;
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, kMaxMessagesBytes);
    if (file) {
        std::string text;
        if (DWORD rc = file.ReadAll(text)) return rc == ERROR_FILE_TOO_LARGE ? ERROR_INVALID_DATA : rc;
        if (!ParseNames(text, &names)) return ERROR_INVALID_DATA;
    } else if (file.Fault() != files::CheckedFault::Missing) {
        return file.Fault() == files::CheckedFault::TooLarge ? ERROR_INVALID_DATA : file.Error();
    }
    const std::u16string key = ToUpperCopy(name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (ToUpperCopy(names[i]) == key) {
            *id = static_cast<UINT>(kFirstMessageId + i);
            return ERROR_SUCCESS;
        }
    }
    if (kFirstMessageId + names.size() > kLastMessageId) return ERROR_NOT_ENOUGH_MEMORY;
    std::string text(kMessagesHeader);
    names.push_back(name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "0x%04x", static_cast<unsigned>(kFirstMessageId + i));
        text += std::string(number) + '\t' + detail::EscapeText(names[i]) + '\n';
    }
    // Every process of the session reads it; the machine's owner writes it for
    // the session's user to read.
    const bool forSession = folder != "windows";
    if (DWORD rc = files::WriteAtomically(path, text, forSession && IsStateOwner() ? 0644 : 0600)) return rc;
    *id = static_cast<UINT>(kFirstMessageId + names.size() - 1);
    return ERROR_SUCCESS;
}

} // namespace

UINT RegisterWindowMessageW(const char16_t* name)
{
    const std::u16string text = name == nullptr ? std::u16string() : std::u16string(name);
    if (text.empty() || text.size() > kMaxMessageName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string folder = WindowTableFolder();
    const auto key = std::make_pair(StatePath(folder), ToUpperCopy(text));
    NameCache& cache = Cache();
    {
        std::lock_guard lock(cache.mutex);
        if (const auto it = cache.ids.find(key); it != cache.ids.end()) return it->second;
    }
    UINT id = 0;
    if (DWORD rc = Register(folder, text, &id)) {
        SetLastError(rc);
        return 0;
    }
    std::lock_guard lock(cache.mutex);
    cache.ids[key] = id;
    return id;
}

} // namespace plat::window
