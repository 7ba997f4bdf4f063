#include "platform/perf/ProcReaders.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"

namespace plat::perf {
namespace {

// Splits off the next line (without its '\n').
bool NextLine(std::string_view* text, std::string_view* line)
{
    if (text->empty()) return false;
    std::size_t end = text->find('\n');
    if (end == std::string_view::npos) {
        *line = *text;
        *text = {};
    } else {
        *line = text->substr(0, end);
        text->remove_prefix(end + 1);
    }
    return true;
}

// Splits off the next blank-separated field.
bool NextField(std::string_view* line, std::string_view* field)
{
    std::size_t start = line->find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        *line = {};
        return false;
    }
    line->remove_prefix(start);
    std::size_t end = line->find_first_of(" \t");
    *field = line->substr(0, end);
    line->remove_prefix(end == std::string_view::npos ? line->size() : end);
    return true;
}

bool ToU64(std::string_view field, std::uint64_t* value)
{
    if (field.empty()) return false;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), *value);
    return ec == std::errc() && ptr == field.data() + field.size();
}

bool IsDigits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

ProcFile::ProcFile(std::size_t capacity, Extent extent)
    : m_capacity(capacity), m_extent(extent), m_buffer(new char[capacity])
{
}

ProcFile::~ProcFile()
{
    if (m_fd >= 0) ::close(m_fd);
}

DWORD ProcFile::Open(const std::string& path)
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (&path != &m_path) m_path = path;
    // /proc files say they are empty; each read is bounded by the buffer, not by
    // the size the open sees.
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, std::numeric_limits<std::uint64_t>::max());
    if (!file) return file.Error();
    m_fd = file.Release();
    return ERROR_SUCCESS;
}

// A /proc file is generated afresh when read from its start.
DWORD ProcFile::Fill(std::size_t* used)
{
    if (m_fd < 0) return ERROR_INVALID_HANDLE;
    std::size_t total = 0;
    while (total < m_capacity) {
        const ssize_t n = ::pread(m_fd, m_buffer.get() + total, m_capacity - total, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno);
        }
        total += static_cast<std::size_t>(n);
        if (n == 0 || m_extent == Extent::Head) break;
    }
    *used = total;
    return ERROR_SUCCESS;
}

DWORD ProcFile::Read(std::string_view* text)
{
    std::size_t used = 0;
    if (DWORD error = Fill(&used); error != ERROR_SUCCESS) {
        if (m_path.empty() || Open(m_path) != ERROR_SUCCESS) return error;
        if (error = Fill(&used); error != ERROR_SUCCESS) return error;
    }
    std::string_view all(m_buffer.get(), used);
    if (used == m_capacity) {
        std::size_t lastNewline = all.rfind('\n');
        all = lastNewline == std::string_view::npos ? std::string_view() : all.substr(0, lastNewline + 1);
    }
    *text = all;
    return ERROR_SUCCESS;
}

bool ParseProcStat(std::string_view text, CpuTimes* out)
{
    CpuTimes result;
    bool haveTotal = false;
    std::string_view line;
    while (NextLine(&text, &line)) {
        std::string_view name;
        std::string_view rest = line;
        if (!NextField(&rest, &name) || name.substr(0, 3) != "cpu") continue;
        if (name.size() > 3) {
            if (IsDigits(name.substr(3))) ++result.cpuCount;
            continue;
        }
        // user nice system idle [iowait irq softirq steal guest guest_nice]
        std::uint64_t fields[5] = {};
        int count = 0;
        std::string_view field;
        while (count < 5 && NextField(&rest, &field)) {
            if (!ToU64(field, &fields[count])) return false;
            ++count;
        }
        if (count < 4) return false;
        result.idleTicks = fields[3] + (count > 4 ? fields[4] : 0);
        haveTotal = true;
    }
    if (!haveTotal) return false;
    if (result.cpuCount == 0) result.cpuCount = 1;
    *out = result;
    return true;
}

bool IsWholePhysicalDisk(std::string_view name, std::string_view previousDisk)
{
    for (std::string_view virtualPrefix : {"loop", "ram", "zram", "dm-", "md"})
        if (name.substr(0, virtualPrefix.size()) == virtualPrefix) return false;
    if (!previousDisk.empty() && name.size() > previousDisk.size() &&
        name.substr(0, previousDisk.size()) == previousDisk) {
        std::string_view suffix = name.substr(previousDisk.size());
        if (IsDigits(suffix)) return false;                            // sda1
        if (suffix[0] == 'p' && IsDigits(suffix.substr(1))) return false; // nvme0n1p1, mmcblk0p1
    }
    return true;
}

bool ParseDiskStats(std::string_view text, DiskTimes* out)
{
    // major minor name, then: reads merged sectors ms-reading writes merged sectors
    // ms-writing in-progress ms-doing-io weighted-ms [...]
    constexpr int kIoMillisecondsField = 9;
    DiskTimes result;
    // The last whole disk's name, kept in a fixed buffer (no allocation).
    char previous[64];
    std::size_t previousSize = 0;
    std::string_view line;
    while (NextLine(&text, &line)) {
        std::string_view major, minor, name;
        if (!NextField(&line, &major)) continue; // blank line
        if (!NextField(&line, &minor) || !NextField(&line, &name)) return false;
        std::uint64_t number = 0;
        if (!ToU64(major, &number) || !ToU64(minor, &number)) return false;
        std::string_view previousDisk(previous, previousSize);
        if (!IsWholePhysicalDisk(name, previousDisk)) continue;
        if (name.size() <= sizeof previous) {
            name.copy(previous, name.size());
            previousSize = name.size();
        }
        std::string_view field;
        std::uint64_t value = 0;
        int index = 0;
        for (; index <= kIoMillisecondsField && NextField(&line, &field); ++index)
            if (!ToU64(field, &value)) return false;
        if (index <= kIoMillisecondsField) return false;
        result.ioMilliseconds += value;
        ++result.disks;
    }
    *out = result;
    return true;
}

bool ParseNetSnmp(std::string_view text, std::uint64_t* datagrams)
{
    std::string_view line, header;
    bool haveHeader = false;
    while (NextLine(&text, &line)) {
        if (line.substr(0, 3) != "Ip:") continue;
        if (!haveHeader) {
            header = line.substr(3);
            haveHeader = true;
            continue;
        }
        // The value line: pair its fields with the header's names.
        std::string_view values = line.substr(3);
        std::string_view names = header;
        std::string_view name, value;
        std::uint64_t inReceives = 0, outRequests = 0;
        bool haveIn = false, haveOut = false;
        while (NextField(&names, &name)) {
            if (!NextField(&values, &value)) return false;
            if (name == "InReceives") haveIn = ToU64(value, &inReceives);
            else if (name == "OutRequests") haveOut = ToU64(value, &outRequests);
        }
        if (!haveIn || !haveOut) return false;
        *datagrams = inReceives + outRequests;
        return true;
    }
    return false;
}

} // namespace plat::perf
