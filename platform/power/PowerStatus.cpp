#include "platform/power/PowerStatus.h"
#include "platform/power/PowerStatusFile.h"

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/base/WinError.h"

namespace {

constexpr const char* kDefaultRoot = "/sys/class/power_supply";

std::mutex g_lock;
std::string g_root;                                    // "" = the real tree
std::optional<plat::PowerStatusOverride> g_override;

// The first line of an attribute file without its line end; nullopt when the file
// cannot be read (attributes that a driver lacks are simply absent).
std::optional<std::string> ReadAttribute(const std::string& folder, const char* name)
{
    std::ifstream in(folder + "/" + name);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

// A non-negative decimal attribute; nullopt when absent or not a number.
std::optional<std::uint64_t> ReadNumber(const std::string& folder, const char* name)
{
    const auto text = ReadAttribute(folder, name);
    if (!text || text->empty() || text->size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

struct Battery {
    std::string status;                 // "Charging", "Discharging", "Full", "Not charging", "Unknown"
    std::optional<std::uint64_t> capacity; // percent
    std::optional<std::uint64_t> now, full, rate; // energy (uWh, uW) or charge (uAh, uA)
};

struct Survey {
    bool mainsOnline = false;
    bool mainsSeen = false;
    std::vector<Battery> batteries;
};

bool ReadTree(const std::string& root, Survey& survey)
{
    DIR* dir = ::opendir(root.c_str());
    if (!dir) {
        const int err = errno;
        // No power-supply class at all: a machine without supplies to report.
        if (err == ENOENT || err == ENOTDIR) return true;
        plat::SetLastErrorFromErrno(err);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string folder = root + "/" + name;
        const auto type = ReadAttribute(folder, "type");
        if (!type) continue;
        if (*type == "Mains" || type->rfind("USB", 0) == 0) {
            const auto online = ReadNumber(folder, "online");
            if (!online) continue;
            survey.mainsSeen = true;
            if (*online != 0) survey.mainsOnline = true;
        } else if (*type == "Battery") {
            // A mouse's or a headset's battery does not power the machine.
            if (ReadAttribute(folder, "scope").value_or("") == "Device") continue;
            if (ReadNumber(folder, "present").value_or(1) == 0) continue;
            Battery battery;
            battery.status = ReadAttribute(folder, "status").value_or("Unknown");
            battery.capacity = ReadNumber(folder, "capacity");
            battery.now = ReadNumber(folder, "energy_now");
            if (battery.now) {
                battery.full = ReadNumber(folder, "energy_full");
                battery.rate = ReadNumber(folder, "power_now");
            } else {
                battery.now = ReadNumber(folder, "charge_now");
                battery.full = ReadNumber(folder, "charge_full");
                battery.rate = ReadNumber(folder, "current_now");
            }
            survey.batteries.push_back(battery);
        }
    }
    ::closedir(dir);
    return true;
}

SYSTEM_POWER_STATUS Compose(const Survey& survey)
{
    SYSTEM_POWER_STATUS status;
    bool discharging = false;
    bool charging = false;
    bool charged = false;
    for (const Battery& b : survey.batteries) {
        discharging = discharging || b.status == "Discharging";
        charging = charging || b.status == "Charging";
        charged = charged || b.status == "Full" || b.status == "Not charging";
    }

    if (survey.mainsOnline) {
        status.ACLineStatus = AC_LINE_ONLINE;
    } else if (survey.mainsSeen) {
        status.ACLineStatus = AC_LINE_OFFLINE;
    } else if (survey.batteries.empty()) {
        status.ACLineStatus = AC_LINE_ONLINE; // a desktop reports mains power
    } else if (discharging) {
        status.ACLineStatus = AC_LINE_OFFLINE;
    } else if (charging || charged) {
        status.ACLineStatus = AC_LINE_ONLINE;
    } else {
        status.ACLineStatus = AC_LINE_UNKNOWN;
    }

    if (survey.batteries.empty()) {
        status.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        return status;
    }

    // Percent: the stored energy over the full energy when every battery tells
    // both, else the mean of the capacities given.
    std::uint64_t nowSum = 0, fullSum = 0, rateSum = 0, capacitySum = 0, capacityCount = 0;
    bool energyKnown = true;
    for (const Battery& b : survey.batteries) {
        if (b.now && b.full && *b.full > 0) {
            nowSum += *b.now;
            fullSum += *b.full;
        } else {
            energyKnown = false;
        }
        if (b.rate) rateSum += *b.rate;
        if (b.capacity) {
            capacitySum += *b.capacity;
            ++capacityCount;
        }
    }
    std::optional<std::uint64_t> percent;
    if (energyKnown && fullSum > 0) {
        percent = nowSum * 100 / fullSum;
    } else if (capacityCount > 0) {
        percent = capacitySum / capacityCount;
    }
    if (percent && *percent > 100) percent = 100;

    if (percent) {
        status.BatteryLifePercent = static_cast<BYTE>(*percent);
        status.BatteryFlag = 0;
        if (*percent > 66) status.BatteryFlag |= BATTERY_FLAG_HIGH;
        if (*percent < 5) {
            status.BatteryFlag |= BATTERY_FLAG_CRITICAL;
        } else if (*percent < 33) {
            status.BatteryFlag |= BATTERY_FLAG_LOW;
        }
        if (charging) status.BatteryFlag |= BATTERY_FLAG_CHARGING;
    } else {
        status.BatteryFlag = charging ? BATTERY_FLAG_CHARGING : BATTERY_FLAG_UNKNOWN;
    }

    // Life times are only known while the battery is what powers the machine.
    if (status.ACLineStatus == AC_LINE_OFFLINE && energyKnown && rateSum > 0) {
        const std::uint64_t left = nowSum * 3600 / rateSum;
        const std::uint64_t whole = fullSum * 3600 / rateSum;
        if (left < BATTERY_LIFE_UNKNOWN) status.BatteryLifeTime = static_cast<DWORD>(left);
        if (whole < BATTERY_LIFE_UNKNOWN) status.BatteryFullLifeTime = static_cast<DWORD>(whole);
    }
    return status;
}

} // namespace

namespace plat {

bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status)
{
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string root;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_override) {
            if (g_override->error != 0) {
                SetLastError(g_override->error);
                return false;
            }
            *status = g_override->status;
            return true;
        }
        root = g_root.empty() ? std::string(kDefaultRoot) : g_root;
    }
    // The simulated machine's state set with `kplat power ac|battery` stands above
    // the real supplies, for every process alike. A damaged file is passed over.
    std::optional<PowerStatusOverride> fromFile;
    if (ReadPowerStatusFile(&fromFile) == ERROR_SUCCESS && fromFile) {
        if (fromFile->error != 0) {
            SetLastError(fromFile->error);
            return false;
        }
        *status = fromFile->status;
        return true;
    }
    Survey survey;
    if (!ReadTree(root, survey)) return false;
    *status = Compose(survey);
    return true;
}

void SetPowerStatusOverride(std::optional<PowerStatusOverride> forced)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_override = forced;
}

void SetPowerSupplyRootForTesting(const std::string& root)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_root = root;
}

} // namespace plat
