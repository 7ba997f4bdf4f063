// The power schemes and settings of a freshly installed machine.
#include "platform/power/PowerStoreData.h"

namespace plat::power {

namespace {

constexpr DWORD kNoLimit = 0xFFFFFFFFu;

struct SettingSeed {
    GUID subgroup;
    GUID guid;
    const char16_t* name;
    const char16_t* description;
    bool seconds;                 // a time-out
    bool percent;                 // a processor state
    std::vector<const char16_t*> possible;
    // AC and DC values in Balanced, Power saver and High performance.
    DWORD balancedAC, balancedDC, saverAC, saverDC, highAC, highDC;
};

const std::vector<const char16_t*> kButtonActions = {u"Do nothing", u"Sleep", u"Hibernate", u"Shut down"};
const std::vector<const char16_t*> kOffOn = {u"Off", u"On"};

std::vector<SettingSeed> Seeds()
{
    return {
        {GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT, u"Turn off hard disk after",
         u"Hard disks are turned off after this much idle time.", true, false, {}, 1200, 600, 1200, 300, 1200, 600},
        {GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT, u"Turn off display after",
         u"Displays are turned off after this much idle time.", true, false, {}, 600, 300, 300, 120, 900, 600},
        {GUID_VIDEO_SUBGROUP, GUID_VIDEO_ADAPTIVE_POWERDOWN, u"Adaptive display",
         u"Lengthens the display time-out when the user turns the display back on.", false, false, kOffOn, 1, 1, 1, 1,
         0, 0},
        {GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT, u"Sleep after", u"The computer sleeps after this much idle time.",
         true, false, {}, 1800, 900, 900, 600, 0, 3600},
        {GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT, u"Hibernate after",
         u"The computer hibernates after this much idle time.", true, false, {}, 0, 10800, 0, 3600, 0, 10800},
        {GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_FASTS4_POLICY, u"Allow hybrid sleep",
         u"Sleep keeps a hibernation image, so nothing is lost when power fails.", false, false, kOffOn, 0, 0, 0, 0, 0,
         0},
        {GUID_USB_SUBGROUP, GUID_USB_SELECTIVE_SUSPEND, u"USB selective suspend setting",
         u"Idle USB devices may be suspended.", false, false, {u"Disabled", u"Enabled"}, 1, 1, 1, 1, 0, 0},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_POWERBUTTON_ACTION, u"Power button action",
         u"What pressing the power button does.", false, false, kButtonActions, 1, 1, 1, 1, 1, 1},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_SLEEPBUTTON_ACTION, u"Sleep button action",
         u"What pressing the sleep button does.", false, false, kButtonActions, 1, 1, 1, 1, 1, 1},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_USERINTERFACEBUTTON_ACTION, u"Start menu power button",
         u"What the power button of the start menu does.", false, false, {u"Sleep", u"Hibernate", u"Shut down"}, 0, 0,
         0, 0, 0, 0},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_LIDSWITCH_ACTION, u"Lid close action",
         u"What closing the lid of a portable computer does.", false, false, kButtonActions, 1, 1, 1, 1, 1, 1},
        {GUID_BATTERY_SUBGROUP, GUID_CRITICAL_BATTERY_ACTION, u"Critical battery action",
         u"What the computer does when the battery reaches its critical level.", false, false, kButtonActions, 0, 2,
         0, 2, 0, 2},
        {GUID_WIRELESS_SUBGROUP, GUID_WIRELESS_POWER_SAVING_MODE, u"Power Saving Mode",
         u"The power saving mode of wireless adapters.", false, false,
         {u"Maximum Performance", u"Low Power Saving", u"Medium Power Saving", u"Maximum Power Saving"}, 0, 2, 3, 3, 0,
         0},
        {GUID_PCIEXPRESS_SETTINGS_SUBGROUP, GUID_PCIEXPRESS_ASPM_POLICY, u"Link State Power Management",
         u"Active-state power management of PCI Express links.", false, false,
         {u"Off", u"Moderate power savings", u"Maximum power savings"}, 0, 2, 2, 2, 0, 0},
        {GUID_SEARCH_INDEXING_SUBGROUP, GUID_INDEXING_POWER_MODE, u"Power Saving Mode",
         u"How much power the search indexer may use.", false, false, {u"Power Saver", u"Balanced", u"High Performance"},
         1, 0, 0, 0, 2, 1},
        {GUID_MULTIMEDIA_SUBGROUP, GUID_WHEN_SHARING_MEDIA, u"When sharing media",
         u"What the computer does while other devices play media from it.", false, false,
         {u"Allow the computer to sleep", u"Prevent idling to sleep", u"Allow the computer to enter Away Mode"}, 1, 0,
         0, 0, 1, 1},
        {GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MINIMUM, u"Minimum processor state",
         u"The lowest performance state of the processor, in percent.", false, true, {}, 5, 5, 5, 5, 100, 5},
        {GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MAXIMUM, u"Maximum processor state",
         u"The highest performance state of the processor, in percent.", false, true, {}, 100, 100, 100, 70, 100, 100},
        {NO_SUBGROUP_GUID, GUID_LOCK_CONSOLE_ON_WAKE, u"Require a password on wakeup",
         u"The console is locked when the computer wakes.", false, false, {u"No", u"Yes"}, 1, 1, 1, 1, 1, 1},
    };
}

} // namespace

StoreData DefaultStore()
{
    StoreData data;
    data.subgroups = {
        {NO_SUBGROUP_GUID, 0, u"Settings belonging to no subgroup", u"Settings that belong to no subgroup."},
        {GUID_DISK_SUBGROUP, 0, u"Hard disk", u"Power management of hard disks."},
        {GUID_VIDEO_SUBGROUP, 0, u"Display", u"Power management of displays."},
        {GUID_SLEEP_SUBGROUP, 0, u"Sleep", u"When the computer sleeps and hibernates."},
        {GUID_USB_SUBGROUP, 0, u"USB settings", u"Power management of USB devices."},
        {GUID_SYSTEM_BUTTON_SUBGROUP, 0, u"Power buttons and lid", u"What the power and sleep buttons and the lid do."},
        {GUID_BATTERY_SUBGROUP, 0, u"Battery", u"What the computer does as its battery runs down."},
        {GUID_WIRELESS_SUBGROUP, 0, u"Wireless Adapter Settings", u"Power management of wireless adapters."},
        {GUID_PCIEXPRESS_SETTINGS_SUBGROUP, 0, u"PCI Express", u"Power management of PCI Express links."},
        {GUID_SEARCH_INDEXING_SUBGROUP, 0, u"Search and Indexing", u"Power use of the search indexer."},
        {GUID_MULTIMEDIA_SUBGROUP, 0, u"Multimedia settings", u"Power behaviour while media play."},
        {GUID_PROCESSOR_SETTINGS_SUBGROUP, 0, u"Processor power management", u"Performance states of the processor."},
    };

    Scheme balanced{GUID_TYPICAL_POWER_SAVINGS, u"Balanced",
                    u"Automatically balances performance with energy consumption on capable hardware.", {}};
    Scheme saver{GUID_MAX_POWER_SAVINGS, u"Power saver", u"Saves energy by reducing your computer's performance where possible.",
                 {}};
    Scheme high{GUID_MIN_POWER_SAVINGS, u"High performance", u"Favors performance, but may use more energy.", {}};

    for (const SettingSeed& seed : Seeds()) {
        Setting s;
        s.subgroup = seed.subgroup;
        s.guid = seed.guid;
        s.name = seed.name;
        s.description = seed.description;
        s.defaultAC = seed.balancedAC;
        s.defaultDC = seed.balancedDC;
        if (seed.seconds) s.range = PowerValueRange{0, kNoLimit, 1, u"Seconds"};
        if (seed.percent) s.range = PowerValueRange{0, 100, 1, u"%"};
        for (DWORD i = 0; i < seed.possible.size(); ++i) s.possible.emplace(i, seed.possible[i]);
        data.settings.push_back(std::move(s));

        balanced.values[seed.guid] = {seed.balancedAC, seed.balancedDC};
        saver.values[seed.guid] = {seed.saverAC, seed.saverDC};
        high.values[seed.guid] = {seed.highAC, seed.highDC};
    }
    data.schemes = {std::move(balanced), std::move(saver), std::move(high)};
    data.active = GUID_TYPICAL_POWER_SAVINGS;
    return data;
}

} // namespace plat::power
