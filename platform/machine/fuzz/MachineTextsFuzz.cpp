// Fuzz entry point of the machine's text parsers: every input goes through each
// of them. None may crash, raise or trip a sanitizer, and what they find must
// hold what their callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/machine/MachineTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace plat::machine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cpu = ParseCpuInfo(text);
    if (cpu.vendor && cpu.vendor->empty()) std::abort();
    if (const auto memory = ParseMemTotal(text); memory && *memory % 1024 != 0) std::abort();
    if (const auto memory = ParseMemInfoField(text, "MemAvailable"); memory && *memory % 1024 != 0) std::abort();
    if (const auto boot = ParseBootTime(text); boot && (*boot < 0 || *boot > 0xFFFFFFFFll)) std::abort();
    if (const auto line = ParseAttribute(text); line && (line->empty() || line->find('\n') != std::string::npos))
        std::abort();
    ParseDecimal(text);
    if (const auto mac = ParseHardwareAddress(text); mac && (mac->empty() || mac->size() > 8)) std::abort();
    ParseUeventDriver(text);
    for (const auto& route : ParseDefaultRoutes(text)) FormatIPv4(route.gateway);
    return 0;
}
