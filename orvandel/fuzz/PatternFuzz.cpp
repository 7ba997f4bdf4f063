// Any bytes as a criterion's pattern and a text: the first half of the input is
// the pattern, the rest the text, both read as UTF-16 units. Translation either
// refuses the pattern or gives one std::wregex compiles or refuses; matching never
// crashes, whatever the text's length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvandel/Criterion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const std::size_t half = units.size() / 2;
    const std::u16string pattern = units.substr(0, half);
    const std::u16string text = units.substr(half);
    orvandel::TranslatePattern(pattern);
    const orvandel::CCriterion criterion(pattern, VARIANT::FromBool(true));
    const HRESULT hr = criterion.Matches(text);
    if (criterion.IsValid() != (hr != E_INVALIDARG)) __builtin_trap();
    return 0;
}
