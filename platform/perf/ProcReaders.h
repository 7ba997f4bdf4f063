#pragma once
// Internal to platform/perf: the /proc files behind the counters and their parsers.
// The parsers take the text of a whole file and never allocate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

namespace plat::perf {

// A file opened once and read again from its start, with pread, into a buffer
// allocated once.
class ProcFile {
public:
    // How much of the file a read takes in.
    //  Head: the lines wanted lead the file, which the kernel writes whole in one
    //        read (/proc/stat, /proc/net/snmp): one pread from the start.
    //  Whole: every line counts, and the kernel hands the file out a page at a time
    //        (/proc/diskstats): preads go on from where the last ended until one
    //        gives nothing.
    enum class Extent { Head, Whole };

    ProcFile(std::size_t capacity, Extent extent);
    ~ProcFile();
    ProcFile(const ProcFile&) = delete;
    ProcFile& operator=(const ProcFile&) = delete;

    // Win32 code of the failure, or ERROR_SUCCESS. A symbolic link or anything but
    // a regular file is refused (ERROR_ACCESS_DENIED).
    DWORD Open(const std::string& path);
    // Reads the file anew. The text ends after the last whole line that fit into the
    // buffer (a longer file loses its tail, never half a line). A read that fails
    // opens the path again and tries once more.
    DWORD Read(std::string_view* text);

private:
    DWORD Fill(std::size_t* used);

    int m_fd = -1;
    std::string m_path;
    std::size_t m_capacity;
    Extent m_extent;
    std::unique_ptr<char[]> m_buffer;
};

// The "cpu" line of /proc/stat: idle time (idle + iowait) of all processors in
// clock ticks, and the number of "cpuN" lines (at least 1).
struct CpuTimes {
    std::uint64_t idleTicks = 0;
    std::uint32_t cpuCount = 0;
};
bool ParseProcStat(std::string_view text, CpuTimes* out);

// Whether a device of /proc/diskstats is a whole physical disk. previousDisk is the
// last whole disk listed before it (partitions follow their disk: "sda1" after
// "sda", "nvme0n1p2" after "nvme0n1").
bool IsWholePhysicalDisk(std::string_view name, std::string_view previousDisk);

// Milliseconds spent doing I/O, summed over the whole physical disks, and their
// number (0 disks is a valid answer).
struct DiskTimes {
    std::uint64_t ioMilliseconds = 0;
    std::uint32_t disks = 0;
};
bool ParseDiskStats(std::string_view text, DiskTimes* out);

// InReceives + OutRequests of the "Ip:" header and value lines of /proc/net/snmp.
bool ParseNetSnmp(std::string_view text, std::uint64_t* datagrams);

} // namespace plat::perf
