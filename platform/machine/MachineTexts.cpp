#include "platform/machine/MachineTexts.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace plat::machine {
namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view s)
{
    const std::size_t start = s.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    const std::size_t end = s.find_last_not_of(kBlanks);
    return s.substr(start, end - start + 1);
}

bool NextLine(std::string_view* text, std::string_view* line)
{
    if (text->empty()) return false;
    const std::size_t end = text->find('\n');
    *line = text->substr(0, end);
    text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
    return true;
}

bool NextField(std::string_view* line, std::string_view* field)
{
    const std::size_t start = line->find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        *line = {};
        return false;
    }
    line->remove_prefix(start);
    const std::size_t end = line->find_first_of(kBlanks);
    *field = line->substr(0, end);
    line->remove_prefix(end == std::string_view::npos ? line->size() : end);
    return true;
}

template <class T>
std::optional<T> ToNumber(std::string_view field, int base = 10)
{
    T value{};
    if (field.empty()) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
    return value;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name and value of a "name : value" line.
bool SplitColon(std::string_view line, std::string_view* name, std::string_view* value)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    *name = Trim(line.substr(0, colon));
    *value = Trim(line.substr(colon + 1));
    return true;
}

} // namespace

ProcessorText ParseCpuInfo(std::string_view text)
{
    ProcessorText out;
    std::optional<DWORD> family, model, stepping;
    std::string_view line;
    bool seenProcessor = false;
    while (NextLine(&text, &line)) {
        std::string_view name, value;
        if (!SplitColon(line, &name, &value)) continue;
        if (name == "processor") {
            // Only the first processor counts: the key is CentralProcessor\0.
            if (seenProcessor) break;
            seenProcessor = true;
        } else if (name == "vendor_id" && !value.empty() && !out.vendor) {
            out.vendor = std::string(value);
        } else if (name == "cpu family" && !family) {
            family = ToNumber<DWORD>(value);
        } else if (name == "model" && !model) {
            model = ToNumber<DWORD>(value);
        } else if (name == "stepping" && !stepping) {
            stepping = ToNumber<DWORD>(value);
        } else if (name == "cpu MHz" && !out.mhz) {
            double mhz = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), mhz);
            if (ec == std::errc() && ptr == value.data() + value.size() && std::isfinite(mhz) && mhz >= 0 &&
                mhz < static_cast<double>(std::numeric_limits<DWORD>::max()))
                out.mhz = static_cast<DWORD>(std::lround(mhz));
        }
    }
    if (family && model && stepping) {
        // Windows names the architecture after the maker of a 64-bit processor.
        const char* arch = out.vendor == "GenuineIntel" ? "Intel64"
                           : out.vendor == "AuthenticAMD" ? "AMD64"
                                                          : "x86";
        out.identifier = std::string(arch) + " Family " + std::to_string(*family) + " Model " +
                         std::to_string(*model) + " Stepping " + std::to_string(*stepping);
    }
    return out;
}

std::optional<std::uint64_t> ParseMemTotal(std::string_view text) { return ParseMemInfoField(text, "MemTotal"); }

std::optional<std::uint64_t> ParseMemInfoField(std::string_view text, std::string_view field)
{
    std::string_view line;
    while (NextLine(&text, &line)) {
        std::string_view name, value;
        if (!SplitColon(line, &name, &value) || name != field) continue;
        std::string_view number, unit;
        if (!NextField(&value, &number) || !NextField(&value, &unit) || unit != "kB") return std::nullopt;
        const auto kb = ToNumber<std::uint64_t>(number);
        if (!kb || *kb > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
        return *kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::int64_t> ParseBootTime(std::string_view text)
{
    std::string_view line;
    while (NextLine(&text, &line)) {
        std::string_view name, number;
        if (!NextField(&line, &name) || name != "btime") continue;
        if (!NextField(&line, &number)) return std::nullopt;
        const auto seconds = ToNumber<std::uint32_t>(number);
        if (!seconds) return std::nullopt;
        return static_cast<std::int64_t>(*seconds);
    }
    return std::nullopt;
}

std::optional<std::string> ParseAttribute(std::string_view text)
{
    std::string_view line;
    if (!NextLine(&text, &line)) return std::nullopt;
    line = Trim(line);
    if (line.empty() || line.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(line);
}

std::optional<DWORD> ParseDecimal(std::string_view text)
{
    const auto line = ParseAttribute(text);
    return line ? ToNumber<DWORD>(*line) : std::nullopt;
}

std::optional<std::vector<BYTE>> ParseHardwareAddress(std::string_view text)
{
    const auto line = ParseAttribute(text);
    if (!line) return std::nullopt;
    std::vector<BYTE> bytes;
    std::string_view rest = *line;
    for (;;) {
        if (rest.size() < 2 || bytes.size() == 8) return std::nullopt;
        const int high = HexDigit(rest[0]), low = HexDigit(rest[1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
        rest.remove_prefix(2);
        if (rest.empty()) return bytes;
        if (rest[0] != ':') return std::nullopt;
        rest.remove_prefix(1);
    }
}

std::optional<std::string> ParseUeventDriver(std::string_view text)
{
    std::string_view line;
    constexpr std::string_view kDriver = "DRIVER=";
    while (NextLine(&text, &line)) {
        if (line.substr(0, kDriver.size()) != kDriver) continue;
        const auto driver = Trim(line.substr(kDriver.size()));
        if (driver.empty() || driver.find('\0') != std::string_view::npos) return std::nullopt;
        return std::string(driver);
    }
    return std::nullopt;
}

std::vector<DefaultRoute> ParseDefaultRoutes(std::string_view text)
{
    constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
    std::vector<DefaultRoute> routes;
    std::string_view line;
    NextLine(&text, &line); // the header
    while (NextLine(&text, &line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses are
        // the bytes of the address in memory order, printed as one hex number.
        std::string_view iface, destination, gateway, flags, refCnt, use, metric, mask;
        if (!NextField(&line, &iface) || !NextField(&line, &destination) || !NextField(&line, &gateway) ||
            !NextField(&line, &flags) || !NextField(&line, &refCnt) || !NextField(&line, &use) ||
            !NextField(&line, &metric) || !NextField(&line, &mask))
            continue;
        const auto dest = ToNumber<std::uint32_t>(destination, 16);
        const auto gw = ToNumber<std::uint32_t>(gateway, 16);
        const auto fl = ToNumber<std::uint32_t>(flags, 16);
        const auto mk = ToNumber<std::uint32_t>(mask, 16);
        if (!dest || !gw || !fl || !mk || *dest != 0 || *mk != 0) continue;
        if ((*fl & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
        bool known = false;
        for (const auto& r : routes) known = known || r.interfaceName == iface;
        if (known) continue;
        DefaultRoute route;
        route.interfaceName = std::string(iface);
        for (int i = 0; i < 4; ++i) route.gateway[static_cast<std::size_t>(i)] = static_cast<BYTE>(*gw >> (8 * i));
        routes.push_back(std::move(route));
    }
    return routes;
}

std::string FormatIPv4(const std::array<BYTE, 4>& a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

} // namespace plat::machine
