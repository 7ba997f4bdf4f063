#include "platform/clipboard/Clipboard.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace plat {
namespace {

constexpr std::uint32_t kFirstFormat = 0xC000;
constexpr std::uint32_t kLastFormat = 0xFFFF;

struct Table {
    std::mutex mutex;
    std::vector<std::u16string> names; // index + kFirstFormat is the identifier
    DWORD injected = ERROR_SUCCESS;
};

Table& GetTable()
{
    static Table table;
    return table;
}

} // namespace

std::uint32_t RegisterClipboardFormat(std::u16string_view name)
{
    Table& t = GetTable();
    std::lock_guard lock(t.mutex);
    DWORD failure = std::exchange(t.injected, ERROR_SUCCESS);
    if (failure == ERROR_SUCCESS && name.empty()) failure = ERROR_INVALID_PARAMETER;
    if (failure != ERROR_SUCCESS) {
        SetLastError(failure);
        return 0;
    }
    for (std::size_t i = 0; i < t.names.size(); ++i)
        if (EqualsNoCase(t.names[i], name)) return kFirstFormat + static_cast<std::uint32_t>(i);
    if (kFirstFormat + t.names.size() > kLastFormat) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    t.names.emplace_back(name);
    return kFirstFormat + static_cast<std::uint32_t>(t.names.size() - 1);
}

std::u16string GetClipboardFormatName(std::uint32_t format)
{
    Table& t = GetTable();
    std::lock_guard lock(t.mutex);
    if (format < kFirstFormat || format - kFirstFormat >= t.names.size()) return {};
    return t.names[format - kFirstFormat];
}

void ClipboardInjectFailure(DWORD code)
{
    Table& t = GetTable();
    std::lock_guard lock(t.mutex);
    t.injected = code;
}

} // namespace plat
