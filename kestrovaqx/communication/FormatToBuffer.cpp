#include "kestrovaqx/communication/FormatToBuffer.h"

#include "platform/base/Text.h"

std::u16string CutToFormatBuffer(std::u16string text)
{
    if (text.size() < kFormatBufferUnits) return text;
    return std::u16string(plat::CutToUnits(text, kFormatBufferUnits - 1));
}
