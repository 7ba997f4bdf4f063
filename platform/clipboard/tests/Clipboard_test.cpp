#include "platform/clipboard/Clipboard.h"

#include <gtest/gtest.h>

#include "platform/base/WinError.h"

namespace {

TEST(Clipboard, OneIdentifierPerNameWhateverItsCase)
{
    std::uint32_t storage = plat::RegisterClipboardFormat(u"Kestrova Storage Format");
    EXPECT_GE(storage, 0xC000u);
    EXPECT_EQ(plat::RegisterClipboardFormat(u"KESTROVA STORAGE FORMAT"), storage);
    EXPECT_EQ(plat::GetClipboardFormatName(storage), u"Kestrova Storage Format");
    EXPECT_NE(plat::RegisterClipboardFormat(u"Other"), storage);
    EXPECT_EQ(plat::GetClipboardFormatName(1), u"");

    plat::ClipboardInjectFailure(ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegisterClipboardFormat(u"Kestrova Storage Format"), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegisterClipboardFormat(u"Kestrova Storage Format"), storage);
    EXPECT_EQ(plat::RegisterClipboardFormat(u""), 0u);
}

} // namespace
