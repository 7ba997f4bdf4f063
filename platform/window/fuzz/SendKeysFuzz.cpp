// The SendKeys syntax: a text gives key strokes or a fault inside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/window/Input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    std::vector<plat::window::KeyStroke> strokes;
    std::size_t at = 0;
    if (plat::window::ParseSendKeys(text, &strokes, &at) == 0)
        plat::window::KeyMessagesOf(strokes);
    else if (at > text.size())
        std::abort();
    return 0;
}
