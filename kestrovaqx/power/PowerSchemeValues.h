#pragma once
// The seventeen settings of one power source (mains or battery) of a power scheme.
// -1 means "leave the machine's setting as it is" for every field; the four
// time-outs are in seconds, 0 meaning never.
#include <cstdint>
#include <string>
#include <string_view>

class CPowerSchemeValues {
public:
    static constexpr std::int32_t DoNotChange = -1;

    std::int32_t DisksOffAfter = 0;
    std::int32_t MonitorsOffAfter = 0;
    std::int32_t StandbyAfter = 0;
    std::int32_t HibernateAfter = 0;
    std::int32_t USBSelectiveSuspend = DoNotChange;
    std::int32_t HybridSleep = DoNotChange;
    std::int32_t AdaptiveDisplayTimeout = DoNotChange;
    std::int32_t PowerButtonAction = DoNotChange;
    std::int32_t SleepButtonAction = DoNotChange;
    std::int32_t StartMenuPowerButton = DoNotChange;
    std::int32_t WirelessAdapter = DoNotChange;
    std::int32_t PCIPowerManagement = DoNotChange;
    std::int32_t SearchIndexing = DoNotChange;
    std::int32_t WhenSharingMedia = DoNotChange;
    std::int32_t LidCloseAction = DoNotChange;
    std::int32_t MinimumProcessorState = DoNotChange;
    std::int32_t MaximumProcessorState = DoNotChange;

    // Equal when every field but USBSelectiveSuspend is equal.
    bool IsEqual(const CPowerSchemeValues& other) const noexcept;

    // Value to text raises a sanity failure for a value outside the table; text to
    // value is exact and case-sensitive, and an unknown text logs a warning and
    // gives DoNotChange.
    static std::u16string EnableDisableAsStr(std::int32_t value);
    static std::int32_t EnableDisableFromStr(std::u16string_view text);
    static std::u16string StateChangeSettingAsStr(std::int32_t value);
    static std::int32_t StateChangeSettingFromStr(std::u16string_view text);
    static std::u16string StartMenuSettingAsStr(std::int32_t value);
    static std::int32_t StartMenuSettingFromStr(std::u16string_view text);
    static std::u16string WirelessSettingAsStr(std::int32_t value);
    static std::int32_t WirelessSettingFromStr(std::u16string_view text);
    static std::u16string PCISettingAsStr(std::int32_t value);
    static std::int32_t PCISettingFromStr(std::u16string_view text);
    static std::u16string SeachIndexingAsStr(std::int32_t value);
    static std::int32_t SeachIndexingFromStr(std::u16string_view text);
    static std::u16string WhenSharingMediaAsStr(std::int32_t value);
    static std::int32_t WhenSharingMediaFromStr(std::u16string_view text);
    // Fills this block with the active scheme's values for the power source in
    // use (battery values when the AC line is offline). Raises as the power
    // scheme utilities do.
    void GetCurrentValues();

    // Processor states: "DoNotChange" for -1, else the value as an unsigned
    // decimal. Reading takes "DoNotChange", else the leading decimal number of the
    // text (white space and a sign before it; "50%" is 50), clamped to 32 bits; a
    // text without a leading number logs a warning and gives DoNotChange.
    static std::u16string NumberAsStr(std::int32_t value);
    static std::int32_t NumberFromStr(std::u16string_view text);
};
