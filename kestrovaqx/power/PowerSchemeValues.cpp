#include "kestrovaqx/power/PowerSchemeValues.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/StringHelpers.h"

namespace {

using Entry = std::pair<std::int32_t, std::u16string_view>;

constexpr std::u16string_view kDoNotChange = u"DoNotChange";

std::u16string ValueToText(std::initializer_list<Entry> table, std::int32_t value, std::u16string_view failure)
{
    if (value == CPowerSchemeValues::DoNotChange) return std::u16string(kDoNotChange);
    for (const auto& [number, text] : table) {
        if (number == value) return std::u16string(text);
    }
    ThrowSanityFailure(QX_HERE, failure, value);
}

std::int32_t TextToValue(std::initializer_list<Entry> table, std::u16string_view text, std::u16string_view warning)
{
    if (text == kDoNotChange) return CPowerSchemeValues::DoNotChange;
    for (const auto& [number, name] : table) {
        if (name == text) return number;
    }
    LogGlobal(qxlog::Warn(), warning, text);
    return CPowerSchemeValues::DoNotChange;
}

const std::initializer_list<Entry> kEnableDisable = {{0, u"Disable"}, {1, u"Enable"}};
const std::initializer_list<Entry> kStateChange = {{0, u"DoNothing"}, {1, u"Sleep"}, {2, u"Hibernate"}, {3, u"Shutdown"}};
const std::initializer_list<Entry> kStartMenu = {{0, u"Sleep"}, {1, u"Hibernate"}, {2, u"Shutdown"}};
const std::initializer_list<Entry> kWireless = {
    {0, u"MaxPerformance"}, {1, u"LowPowerSaving"}, {2, u"MediumPowerSaving"}, {3, u"MaxPowerSaving"}};
const std::initializer_list<Entry> kPCI = {{0, u"Off"}, {1, u"ModerateSavings"}, {2, u"MaximumSavings"}};
const std::initializer_list<Entry> kSearchIndexing = {{0, u"PowerSaver"}, {1, u"Balanced"}, {2, u"HighPerformance"}};
const std::initializer_list<Entry> kSharingMedia = {{0, u"AllowIdleSleep"}, {1, u"PreventIdleSleep"}, {2, u"AllowAwayMode"}};

} // namespace

bool CPowerSchemeValues::IsEqual(const CPowerSchemeValues& o) const noexcept
{
    // USBSelectiveSuspend is left out: it is not part of what makes two schemes
    // the same scheme for the comparisons of the service.
    return DisksOffAfter == o.DisksOffAfter && MonitorsOffAfter == o.MonitorsOffAfter &&
           StandbyAfter == o.StandbyAfter && HibernateAfter == o.HibernateAfter && HybridSleep == o.HybridSleep &&
           AdaptiveDisplayTimeout == o.AdaptiveDisplayTimeout && PowerButtonAction == o.PowerButtonAction &&
           SleepButtonAction == o.SleepButtonAction && StartMenuPowerButton == o.StartMenuPowerButton &&
           WirelessAdapter == o.WirelessAdapter && PCIPowerManagement == o.PCIPowerManagement &&
           SearchIndexing == o.SearchIndexing && WhenSharingMedia == o.WhenSharingMedia &&
           LidCloseAction == o.LidCloseAction && MinimumProcessorState == o.MinimumProcessorState &&
           MaximumProcessorState == o.MaximumProcessorState;
}

std::u16string CPowerSchemeValues::EnableDisableAsStr(std::int32_t value)
{
    return ValueToText(kEnableDisable, value, u"Unrecognized [enable/disable/don't change] value of {0:%d}.");
}
std::int32_t CPowerSchemeValues::EnableDisableFromStr(std::u16string_view text)
{
    return TextToValue(kEnableDisable, text, u"Unrecognized [enable/disable/don't change] value of {0:%s}.");
}

std::u16string CPowerSchemeValues::StateChangeSettingAsStr(std::int32_t value)
{
    return ValueToText(kStateChange, value, u"Unrecognized state change value of {0:%d}.");
}
std::int32_t CPowerSchemeValues::StateChangeSettingFromStr(std::u16string_view text)
{
    return TextToValue(kStateChange, text, u"Unrecognized state change value of {0:%s}.");
}

std::u16string CPowerSchemeValues::StartMenuSettingAsStr(std::int32_t value)
{
    return ValueToText(kStartMenu, value, u"Unrecognized start menu value of {0:%d}.");
}
std::int32_t CPowerSchemeValues::StartMenuSettingFromStr(std::u16string_view text)
{
    return TextToValue(kStartMenu, text, u"Unrecognized start menu value of {0:%s}.");
}

std::u16string CPowerSchemeValues::WirelessSettingAsStr(std::int32_t value)
{
    return ValueToText(kWireless, value, u"Unrecognized wireless power value of {0:%d}.");
}
std::int32_t CPowerSchemeValues::WirelessSettingFromStr(std::u16string_view text)
{
    return TextToValue(kWireless, text, u"Unrecognized wireless power value of {0:%s}.");
}

std::u16string CPowerSchemeValues::PCISettingAsStr(std::int32_t value)
{
    return ValueToText(kPCI, value, u"Unrecognized PCI power value of {0:%d}.");
}
std::int32_t CPowerSchemeValues::PCISettingFromStr(std::u16string_view text)
{
    return TextToValue(kPCI, text, u"Unrecognized PCI power value of {0:%s}.");
}

std::u16string CPowerSchemeValues::SeachIndexingAsStr(std::int32_t value)
{
    return ValueToText(kSearchIndexing, value, u"Unrecognized search indexing power value of {0:%d}.");
}
std::int32_t CPowerSchemeValues::SeachIndexingFromStr(std::u16string_view text)
{
    return TextToValue(kSearchIndexing, text, u"Unrecognized search indexing power value of {0:%s}.");
}

std::u16string CPowerSchemeValues::WhenSharingMediaAsStr(std::int32_t value)
{
    return ValueToText(kSharingMedia, value, u"Unrecognized media sharing value of {0:%d}.");
}
std::int32_t CPowerSchemeValues::WhenSharingMediaFromStr(std::u16string_view text)
{
    return TextToValue(kSharingMedia, text, u"Unrecognized media sharing value of {0:%s}.");
}

std::u16string CPowerSchemeValues::NumberAsStr(std::int32_t value)
{
    if (value == DoNotChange) return std::u16string(kDoNotChange);
    return UIntToString(static_cast<std::uint32_t>(value));
}

std::int32_t CPowerSchemeValues::NumberFromStr(std::u16string_view text)
{
    if (text == kDoNotChange) return DoNotChange;
    // The leading decimal number, as _wtoi reads it: white space, a sign, digits,
    // and whatever follows ("50%") is ignored. Out of 32 bits it clamps, as _wtoi
    // does, so a huge number never wraps round to a negative state.
    std::size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
    const std::size_t digits = at;
    constexpr std::int64_t kLimit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
        magnitude = std::min<std::int64_t>(magnitude * 10 + (text[at] - u'0'), kLimit);
    if (at == digits) {
        // No number is no change, never a state of 0 percent.
        LogGlobal(qxlog::Warn(), u"Unrecognized processor state value of {0:%s}.", text);
        return DoNotChange;
    }
    if (negative) return static_cast<std::int32_t>(-magnitude);
    return static_cast<std::int32_t>(std::min<std::int64_t>(magnitude, kLimit - 1));
}
