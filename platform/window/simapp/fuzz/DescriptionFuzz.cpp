// simapp's description: any bytes give an application or a refused line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/window/simapp/Description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    plat::window::simapp::Description d;
    std::size_t line = 0;
    std::string why;
    if (plat::window::simapp::ParseDescription(std::string_view(reinterpret_cast<const char*>(data), size), &d, &line,
                                               &why) != 0 &&
        (line == 0 || why.empty()))
        std::abort();
    return 0;
}
