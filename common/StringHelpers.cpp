#include "common/StringHelpers.h"

#include <cerrno>
#include <sys/stat.h>

#include "common/StringFormatter.h"
#include "platform/base/Text.h"

std::u16string IntToString(std::int32_t value) { return CStringFormatter::FormatOne(u"%i", FormatArg(value), 0); }
std::u16string UIntToString(std::uint32_t value) { return CStringFormatter::FormatOne(u"%u", FormatArg(value), 0); }
std::u16string Int64ToString(std::int64_t value) { return CStringFormatter::FormatOne(u"%I64i", FormatArg(value), 0); }
std::u16string HexToString(std::uint32_t value) { return CStringFormatter::FormatOne(u"%#x", FormatArg(value), 0); }
std::string IntToStringA(std::int32_t value) { return std::to_string(value); }

namespace {
template <class S, class V>
S JoinPathImpl(V folder, V name)
{
    if (folder.empty()) return S(name);
    const bool folderEnds = folder.back() == '/';
    const bool nameBegins = !name.empty() && name.front() == '/';
    S out(folder);
    if (folderEnds && nameBegins) {
        out.append(name.substr(1));
    } else {
        if (!folderEnds && !name.empty() && !nameBegins) out.push_back('/');
        out.append(name);
    }
    return out;
}
} // namespace

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name)
{
    return JoinPathImpl<std::u16string>(folder, name);
}
std::string JoinPath(std::string_view folder, std::string_view name) { return JoinPathImpl<std::string>(folder, name); }

int CreateDirectoryRecursive(const std::string& path, unsigned mode)
{
    if (path.empty()) return -1;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    if (errno == EEXIST) {
        struct stat st{};
        return (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
    }
    if (errno != ENOENT) return -1;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return -1;
    if (CreateDirectoryRecursive(trimmed.substr(0, slash), mode) != 0) return -1;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    return errno == EEXIST ? 0 : -1;
}

int CreateDirectoryRecursive(const std::u16string& path, unsigned mode)
{
    return CreateDirectoryRecursive(plat::Utf16ToUtf8(path), mode);
}

void ToUpper(std::u16string& text)
{
    for (auto& c : text) c = plat::ToUpperChar(c);
}

std::string ToUtf8(std::u16string_view text) { return plat::Utf16ToUtf8(text); }
std::u16string FromUtf8(std::string_view text) { return plat::Utf8ToUtf16(text); }
