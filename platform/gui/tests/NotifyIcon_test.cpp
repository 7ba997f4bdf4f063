#include "platform/gui/NotifyIcon.h"

#include <gtest/gtest.h>

#include "platform/base/WinError.h"

namespace {

using namespace plat::gui;

TEST(NotifyIconTest, WithoutAnAreaEveryCallFails)
{
    NOTIFYICONDATAW data;
    plat::SetLastError(0);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(NotifyIconTest, TextsAreCutAtWindowsLimits)
{
    RecordingNotificationArea area;
    SetNotificationArea(&area);
    const std::u16string pair = u"\U0001F600"; // two units
    struct Case {
        std::u16string NOTIFYICONDATAW::*field;
        std::size_t limit;
    } cases[] = {{&NOTIFYICONDATAW::szTip, 127}, {&NOTIFYICONDATAW::szInfo, 255}, {&NOTIFYICONDATAW::szInfoTitle, 63}};
    for (const Case& c : cases) {
        NOTIFYICONDATAW data;
        data.*c.field = std::u16string(c.limit, u'x');
        ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
        data.*c.field = std::u16string(c.limit + 1, u'x');
        ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
        // A pair across the limit goes whole.
        data.*c.field = std::u16string(c.limit - 1, u'x') + pair;
        ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
        const auto calls = area.Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ((calls[calls.size() - 3].data.*c.field).size(), c.limit);
        EXPECT_EQ((calls[calls.size() - 2].data.*c.field).size(), c.limit);
        EXPECT_EQ(calls.back().data.*c.field, std::u16string(c.limit - 1, u'x'));
    }
    SetNotificationArea(nullptr);
}

} // namespace
