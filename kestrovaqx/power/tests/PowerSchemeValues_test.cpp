#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/power/PowerScheme.h"
#include "kestrovaqx/power/PowerSchemeValues.h"

using testsupport::ScopedLogCapture;

namespace {

using V = CPowerSchemeValues;

struct ConversionPair {
    const char* name;
    std::function<std::u16string(std::int32_t)> asStr;
    std::function<std::int32_t(std::u16string_view)> fromStr;
    std::vector<std::pair<std::int32_t, std::u16string>> table; // without DoNotChange
    std::string failure;                                        // for the first bad value, with the value
    std::int32_t badValue;
    std::string warning;                                        // for the text "bogus"
};

const std::vector<ConversionPair>& Pairs()
{
    static const std::vector<ConversionPair> pairs = {
        {"EnableDisable", V::EnableDisableAsStr, V::EnableDisableFromStr, {{0, u"Disable"}, {1, u"Enable"}},
         "Unrecognized [enable/disable/don't change] value of 2.", 2,
         "Unrecognized [enable/disable/don't change] value of bogus."},
        {"StateChange", V::StateChangeSettingAsStr, V::StateChangeSettingFromStr,
         {{0, u"DoNothing"}, {1, u"Sleep"}, {2, u"Hibernate"}, {3, u"Shutdown"}}, "Unrecognized state change value of 4.", 4,
         "Unrecognized state change value of bogus."},
        {"StartMenu", V::StartMenuSettingAsStr, V::StartMenuSettingFromStr,
         {{0, u"Sleep"}, {1, u"Hibernate"}, {2, u"Shutdown"}}, "Unrecognized start menu value of 3.", 3,
         "Unrecognized start menu value of bogus."},
        {"Wireless", V::WirelessSettingAsStr, V::WirelessSettingFromStr,
         {{0, u"MaxPerformance"}, {1, u"LowPowerSaving"}, {2, u"MediumPowerSaving"}, {3, u"MaxPowerSaving"}},
         "Unrecognized wireless power value of -2.", -2, "Unrecognized wireless power value of bogus."},
        {"PCI", V::PCISettingAsStr, V::PCISettingFromStr, {{0, u"Off"}, {1, u"ModerateSavings"}, {2, u"MaximumSavings"}},
         "Unrecognized PCI power value of 3.", 3, "Unrecognized PCI power value of bogus."},
        {"SearchIndexing", V::SeachIndexingAsStr, V::SeachIndexingFromStr,
         {{0, u"PowerSaver"}, {1, u"Balanced"}, {2, u"HighPerformance"}},
         "Unrecognized search indexing power value of 3.", 3, "Unrecognized search indexing power value of bogus."},
        {"SharingMedia", V::WhenSharingMediaAsStr, V::WhenSharingMediaFromStr,
         {{0, u"AllowIdleSleep"}, {1, u"PreventIdleSleep"}, {2, u"AllowAwayMode"}},
         "Unrecognized media sharing value of 100.", 100, "Unrecognized media sharing value of bogus."},
    };
    return pairs;
}

} // namespace

TEST(PowerSchemeValues, EveryConversionPairRoundTripsFailsAndWarns)
{
    ScopedLogCapture capture;
    for (const auto& pair : Pairs()) {
        SCOPED_TRACE(pair.name);
        EXPECT_EQ(pair.asStr(-1), u"DoNotChange");
        EXPECT_EQ(pair.fromStr(u"DoNotChange"), -1);
        for (const auto& [value, text] : pair.table) {
            EXPECT_EQ(pair.asStr(value), text);
            EXPECT_EQ(pair.fromStr(text), value);
        }
        EXPECT_TRUE(capture->Messages().empty());

        EXPECT_THROW(pair.asStr(pair.badValue), CQuorlanException);
        ASSERT_FALSE(capture->Lines().empty());
        EXPECT_EQ(capture->Lines().back().level, "ERROR");
        EXPECT_NE(capture->Messages().back().find("Failed sanity test \"" + pair.failure + "\""), std::string::npos)
            << capture->Messages().back();

        // Exact and case-sensitive: neither an unknown text nor a known one in
        // another case is taken.
        std::u16string lower = pair.table.back().second;
        lower[0] = static_cast<char16_t>(lower[0] + (u'a' - u'A'));
        EXPECT_EQ(pair.fromStr(lower), -1);
        EXPECT_EQ(pair.fromStr(u"bogus"), -1);
        ASSERT_GE(capture->Lines().size(), 2u);
        const auto lines = capture->Lines();
        EXPECT_EQ(lines[lines.size() - 2].level, "WARN");
        EXPECT_EQ(lines.back().level, "WARN");
        EXPECT_EQ(lines.back().message, pair.warning);
        capture->Clear();
    }
    // The same name means different numbers in different tables.
    EXPECT_EQ(V::StateChangeSettingFromStr(u"Shutdown"), 3);
    EXPECT_EQ(V::StartMenuSettingFromStr(u"Shutdown"), 2);
}

TEST(PowerSchemeValues, ProcessorStateNumbers)
{
    ScopedLogCapture capture;
    EXPECT_EQ(V::NumberAsStr(-1), u"DoNotChange");
    EXPECT_EQ(V::NumberAsStr(50), u"50");
    EXPECT_EQ(V::NumberAsStr(-5), u"4294967291");

    // The leading number counts, whatever follows it; beyond 32 bits it clamps.
    const struct {
        const char16_t* text;
        std::int32_t value;
    } numbers[] = {
        {u"DoNotChange", -1},
        {u"50", 50},
        {u"0", 0},
        {u"50%", 50},
        {u" 50 percent", 50},
        {u"\t\r\n+7", 7},
        {u"-3", -3},
        {u"50abc", 50},
        {u"2147483647", INT32_MAX},
        {u"4294967291", INT32_MAX},
        {u"-2147483648", INT32_MIN},
        {u"-99999999999999999999", INT32_MIN},
    };
    for (const auto& n : numbers) EXPECT_EQ(V::NumberFromStr(n.text), n.value) << ToUtf8(n.text);
    EXPECT_TRUE(capture->Messages().empty());

    // No leading number is no change, never a state of 0 percent.
    for (const char16_t* text : {u"abc", u"", u" ", u"-", u"+ 5", u"%50", u"donotchange"}) {
        EXPECT_EQ(V::NumberFromStr(text), -1) << ToUtf8(text);
        ASSERT_FALSE(capture->Lines().empty());
        EXPECT_EQ(capture->Lines().back().level, "WARN");
        EXPECT_EQ(capture->Messages().back(), "Unrecognized processor state value of " + ToUtf8(text) + ".");
    }
}

TEST(PowerSchemeValues, DefaultsAndEquality)
{
    V a;
    EXPECT_EQ(a.DisksOffAfter, 0);
    EXPECT_EQ(a.MonitorsOffAfter, 0);
    EXPECT_EQ(a.StandbyAfter, 0);
    EXPECT_EQ(a.HibernateAfter, 0);
    for (std::int32_t V::*field : {&V::USBSelectiveSuspend, &V::HybridSleep, &V::AdaptiveDisplayTimeout,
                                   &V::PowerButtonAction, &V::SleepButtonAction, &V::StartMenuPowerButton,
                                   &V::WirelessAdapter, &V::PCIPowerManagement, &V::SearchIndexing,
                                   &V::WhenSharingMedia, &V::LidCloseAction, &V::MinimumProcessorState,
                                   &V::MaximumProcessorState}) {
        EXPECT_EQ(a.*field, -1);
    }
    EXPECT_TRUE(a.IsEqual(V{}));

    V usb;
    usb.USBSelectiveSuspend = 1;
    EXPECT_TRUE(a.IsEqual(usb));

    for (std::int32_t V::*field :
         {&V::DisksOffAfter, &V::MonitorsOffAfter, &V::StandbyAfter, &V::HibernateAfter, &V::HybridSleep,
          &V::AdaptiveDisplayTimeout, &V::PowerButtonAction, &V::SleepButtonAction, &V::StartMenuPowerButton,
          &V::WirelessAdapter, &V::PCIPowerManagement, &V::SearchIndexing, &V::WhenSharingMedia,
          &V::LidCloseAction, &V::MinimumProcessorState, &V::MaximumProcessorState}) {
        V b;
        b.*field = 7;
        EXPECT_FALSE(a.IsEqual(b));
        EXPECT_FALSE(b.IsEqual(a));
    }
}

TEST(PowerScheme, Equality)
{
    CPowerScheme a;
    EXPECT_TRUE(a.GetGUID().empty());
    EXPECT_FALSE(a.GetRequirePasswordOnWake());
    EXPECT_TRUE(a.ACValues().IsEqual(V{}));
    a.SetGUID(u"381b4222-f694-41f0-9685-ff5bb260df2e");
    a.SetName(u"Balanced");
    a.SetDescription(u"one");
    a.DCValues().StandbyAfter = 600;

    CPowerScheme b = a;
    b.SetGUID(u"381B4222-F694-41F0-9685-FF5BB260DF2E");
    b.SetDescription(u"another");
    EXPECT_TRUE(a.IsEqual(b));

    CPowerScheme c = b;
    c.SetName(u"balanced");
    EXPECT_FALSE(a.IsEqual(c));
    c = b;
    c.SetRequirePasswordOnWake(true);
    EXPECT_FALSE(a.IsEqual(c));
    c = b;
    c.DCValues().StandbyAfter = 0;
    EXPECT_FALSE(a.IsEqual(c));
    c = b;
    c.ACValues().LidCloseAction = 1;
    EXPECT_FALSE(a.IsEqual(c));
    c = b;
    c.SetGUID(u"381b4222-f694-41f0-9685-ff5bb260df2f");
    EXPECT_FALSE(a.IsEqual(c));
}
