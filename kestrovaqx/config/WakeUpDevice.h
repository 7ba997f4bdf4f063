#pragma once
// One device that may wake the PC (a mouse, a keyboard or a network adapter) and
// what configuring it gave. A plain value; the wake-up setter makes them and the
// device list keeps them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class WakeUpDeviceType : std::int32_t {
    None = 0,
    Mice = 1,
    Keyboards = 2,
    NetworkCards = 3, // the combined result of the three adapter settings
    NIC1 = 4,         // adapters, SetNIC1 (may be turned off to save power)
    NIC2 = 5,         // adapters, SetNIC2 (may wake the PC)
    NIC3 = 6,         // adapters, SetNIC3 (only a magic packet wakes the PC)
};

// "mice", "keyboards", "network cards", "NIC1".., "unknown device" for other values.
std::u16string_view WakeUpDeviceTypePluralName(WakeUpDeviceType type) noexcept;
// "mouse", "keyboard", "network card", "NIC1".., "unknown device" for other values.
std::u16string_view WakeUpDeviceTypeSingularName(WakeUpDeviceType type) noexcept;

enum class WakeUpDeviceState : std::int32_t {
    Unchanged = 0,          // nothing was asked
    NoneFound = 1,          // placeholder for a type of which the PC has no device
    NotSupported = 2,       // WMI reported the power class as not supported
    NoMatchingInstance = 3, // the power class has no instance for the device
    Failed = 4,
    Configured = 5,
};

// Every state but Unchanged and Configured.
bool IsWakeUpFailure(WakeUpDeviceState state) noexcept;

// The part of a Plug and Play id between its first and second backslash,
// upper-cased ("PCI\VEN_8086&DEV_15B7\3&1" gives "VEN_8086&DEV_15B7"); empty
// without two such backslashes.
std::u16string DeviceIdFromPnpId(std::u16string_view pnpId);

// True when a power class's InstanceName belongs to the device with that full Plug
// and Play id: the id itself, or the id followed by '_' and the instance's number,
// compared without regard to case.
bool InstanceNameMatchesPnpId(std::u16string_view instanceName, std::u16string_view pnpId) noexcept;

class CWakeUpDevice {
public:
    // The short id (DeviceIdFromPnpId): what peers and the server see.
    std::u16string DeviceId;
    std::u16string Description;
    WakeUpDeviceType DeviceType = WakeUpDeviceType::None;
    WakeUpDeviceState State = WakeUpDeviceState::Unchanged;
    // Configured by a session agent rather than by the service.
    bool ViaSession = false;
    // The full Plug and Play instance id. Identical devices share a short id, so
    // the power classes' instances are matched by this one.
    std::u16string PnpDeviceId;

    friend bool operator==(const CWakeUpDevice&, const CWakeUpDevice&) = default;

    // "Description (singular type name)" in at most maximum - 1 characters (maximum
    // counts a terminator), the description shortened with "..." when needed, or
    // just "(singular type name)" without a description. A maximum that leaves
    // fewer than 20 characters for the description raises "Buffer is too small.".
    std::u16string GetDescriptiveName(std::size_t maximum) const;
};
