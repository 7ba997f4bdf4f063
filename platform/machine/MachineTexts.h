#pragma once
// The parsers of the machine's text sources. Each takes the text of a whole file
// (never its path), so tests and the fuzz target feed them what they like; none
// fails on any input, a value it cannot find is simply absent.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::machine {

// The first processor of proc/cpuinfo.
struct ProcessorText {
    std::optional<std::string> vendor;     // "vendor_id"
    std::optional<std::string> identifier; // "Intel64 Family 6 Model 158 Stepping 10"
    std::optional<DWORD> mhz;              // "cpu MHz", rounded
};
ProcessorText ParseCpuInfo(std::string_view text);

// MemTotal of proc/meminfo in bytes.
std::optional<std::uint64_t> ParseMemTotal(std::string_view text);
// "btime" of proc/stat: the boot time in seconds since 1970.
std::optional<std::int64_t> ParseBootTime(std::string_view text);
// Any "<field>: <n> kB" line of proc/meminfo ("MemAvailable"), in bytes.
std::optional<std::uint64_t> ParseMemInfoField(std::string_view text, std::string_view field);

// The first line of a one-value attribute file (sys/class/dmi/id/bios_version,
// proc/sys/kernel/hostname), without its line end and surrounding blanks; absent
// when empty.
std::optional<std::string> ParseAttribute(std::string_view text);

// A decimal attribute (sys/class/net/<if>/type, ifindex) that fits 32 bits.
std::optional<DWORD> ParseDecimal(std::string_view text);

// A hardware address "00:1a:2b:3c:4d:5e" (1 to 8 bytes of two hex digits).
std::optional<std::vector<BYTE>> ParseHardwareAddress(std::string_view text);

// DRIVER= of a device's uevent file.
std::optional<std::string> ParseUeventDriver(std::string_view text);

// The gateway of each interface's first default route in proc/net/route, in the
// order of the table.
struct DefaultRoute {
    std::string interfaceName;
    std::array<BYTE, 4> gateway{};
};
std::vector<DefaultRoute> ParseDefaultRoutes(std::string_view text);

// "192.168.1.20"
std::string FormatIPv4(const std::array<BYTE, 4>& address);

} // namespace plat::machine
