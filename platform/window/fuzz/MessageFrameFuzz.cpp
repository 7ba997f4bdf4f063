// The message frame reader: a frame decodes whole, waits for more bytes or is
// refused; a decoded frame encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/window/MessageFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace plat::window::detail;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Frame frame;
    std::size_t used = 0;
    if (DecodeFrame(bytes, &frame, &used) == DecodeResult::Complete) {
        if (used > size || EncodeFrame(frame) != bytes.substr(0, used)) std::abort();
    }
    return 0;
}
