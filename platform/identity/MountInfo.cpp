#include "platform/identity/MountInfo.h"

#include <array>
#include <charconv>
#include <unordered_set>

namespace {

// Blanks, tabs, line feeds and backslashes in a mount point are written as
// three octal digits after a backslash.
std::string Unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The blank-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        fields.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
    }
    return fields;
}

bool ParseId(std::string_view text, std::uint64_t* id)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *id);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::vector<CMountEntry> ParseMountInfo(std::string_view text)
{
    // "36 35 98:0 /root /mount/point rw,noatime master:1 - ext3 /dev/root rw": id,
    // parent, device, root, mount point, options, optional fields up to "-",
    // type, source, super-block options.
    std::vector<CMountEntry> mounts;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::vector<std::string_view> fields = Fields(line);
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size() || fields[4].empty() || fields[4].front() != '/' ||
            fields[separator + 1].empty())
            continue;
        CMountEntry mount;
        if (!ParseId(fields[0], &mount.id) || !ParseId(fields[1], &mount.parentId)) continue;
        mount.mountPoint = Unescape(fields[4]);
        mount.fileSystemType = std::string(fields[separator + 1]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::string FindFileSystemType(const std::vector<CMountEntry>& mounts, std::string_view path)
{
    std::unordered_set<std::uint64_t> ids;
    for (const CMountEntry& mount : mounts) ids.insert(mount.id);
    const CMountEntry* current = nullptr;
    for (const CMountEntry& mount : mounts) {
        if (mount.mountPoint == "/" && ids.count(mount.parentId) == 0) {
            current = &mount;
            break;
        }
    }
    if (current == nullptr) return {};

    // Into the mount on top at this folder: a mount whose parent is the current
    // one and whose mount point is the folder, as often as mounts are stacked
    // there. Each mount is entered once at most, so a damaged list that makes a
    // cycle ends.
    std::unordered_set<const CMountEntry*> entered{current};
    auto descend = [&](std::string_view folder) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const CMountEntry& mount : mounts) {
                if (mount.parentId == current->id && mount.mountPoint == folder && entered.insert(&mount).second) {
                    current = &mount;
                    moved = true;
                    break;
                }
            }
        }
    };
    descend("/");
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string_view folder = path.substr(0, slash);
        if (folder.size() > 1 && folder.back() != '/') descend(folder);
        if (slash == std::string_view::npos) break;
    }
    return current->fileSystemType;
}

bool IsNetworkFileSystem(std::string_view type)
{
    static constexpr std::array<std::string_view, 5> kNetwork = {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};
    for (std::string_view network : kNetwork) {
        if (type == network) return true;
    }
    return false;
}
