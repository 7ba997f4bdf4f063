#include "kestrovaqx/config/WakeUpDevice.h"

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"

namespace {

struct TypeNames {
    WakeUpDeviceType type;
    std::u16string_view plural;
    std::u16string_view singular;
};

constexpr TypeNames kTypeNames[] = {
    {WakeUpDeviceType::Mice, u"mice", u"mouse"},
    {WakeUpDeviceType::Keyboards, u"keyboards", u"keyboard"},
    {WakeUpDeviceType::NetworkCards, u"network cards", u"network card"},
    {WakeUpDeviceType::NIC1, u"NIC1", u"NIC1"},
    {WakeUpDeviceType::NIC2, u"NIC2", u"NIC2"},
    {WakeUpDeviceType::NIC3, u"NIC3", u"NIC3"},
};

constexpr std::u16string_view kUnknownDevice = u"unknown device";

bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }

} // namespace

std::u16string_view WakeUpDeviceTypePluralName(WakeUpDeviceType type) noexcept
{
    for (const auto& t : kTypeNames) {
        if (t.type == type) return t.plural;
    }
    return kUnknownDevice;
}

std::u16string_view WakeUpDeviceTypeSingularName(WakeUpDeviceType type) noexcept
{
    for (const auto& t : kTypeNames) {
        if (t.type == type) return t.singular;
    }
    return kUnknownDevice;
}

bool IsWakeUpFailure(WakeUpDeviceState state) noexcept
{
    return state != WakeUpDeviceState::Unchanged && state != WakeUpDeviceState::Configured;
}

std::u16string DeviceIdFromPnpId(std::u16string_view pnpId)
{
    const std::size_t first = pnpId.find(u'\\');
    if (first == std::u16string_view::npos || first + 1 >= pnpId.size()) return {};
    const std::size_t second = pnpId.find(u'\\', first + 1);
    if (second == std::u16string_view::npos) return {};
    return plat::ToUpperCopy(pnpId.substr(first + 1, second - first - 1));
}

bool InstanceNameMatchesPnpId(std::u16string_view instanceName, std::u16string_view pnpId) noexcept
{
    if (pnpId.empty() || instanceName.size() < pnpId.size()) return false;
    if (!plat::EqualsNoCase(instanceName.substr(0, pnpId.size()), pnpId)) return false;
    std::u16string_view rest = instanceName.substr(pnpId.size());
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest.front() != u'_') return false;
    for (char16_t c : rest.substr(1)) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

std::u16string CWakeUpDevice::GetDescriptiveName(std::size_t maximum) const
{
    const std::u16string suffix = u"(" + std::u16string(WakeUpDeviceTypeSingularName(DeviceType)) + u")";
    if (maximum < 1 + suffix.size() + 20) ThrowSanityFailure(QX_HERE, u"Buffer is too small.");
    const std::size_t room = maximum - 1 - suffix.size();
    if (Description.empty()) return suffix;
    // The blank before the suffix needs its place too, so the description gets one
    // character less than the room.
    std::u16string description = Description;
    if (description.size() + 1 > room) {
        description.resize(room - 4);
        if (IsHighSurrogate(description.back())) description.pop_back();
        description += u"...";
    }
    return description + u" " + suffix;
}
