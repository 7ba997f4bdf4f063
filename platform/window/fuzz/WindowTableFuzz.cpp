// The window table reader: any bytes read as a table or are refused, never a crash.
#include <cstdint>
#include <string_view>

#include "platform/window/WindowAttributes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<plat::window::WindowRecord> windows;
    plat::window::DesktopState desktop;
    plat::window::detail::ParseWindowTable(std::string_view(reinterpret_cast<const char*>(data), size), &windows,
                                           &desktop);
    return 0;
}
