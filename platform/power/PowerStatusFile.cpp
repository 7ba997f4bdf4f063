#include "platform/power/PowerStatusFile.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>

#include "platform/base/WinError.h"
#include "platform/power/StateFile.h"
#include "platform/stateroot/StateRoot.h"

namespace {

constexpr std::string_view kHeader = "KestrovaPowerStatus\t1";

bool ParseNumber(std::string_view text, std::uint64_t limit, std::uint64_t* value)
{
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > limit) return false;
    *value = v;
    return true;
}

} // namespace

namespace plat {

std::string PowerStatusFilePath() { return StatePath("power/status.txt"); }

DWORD WritePowerStatusFile(const std::optional<PowerStatusOverride>& status)
{
    DWORD rc = EnsureStateFolder("power");
    if (rc != ERROR_SUCCESS) return rc;
    if (!status) {
        if (std::remove(PowerStatusFilePath().c_str()) != 0 && errno != ENOENT) return Win32FromErrno(errno);
        return ERROR_SUCCESS;
    }
    const SYSTEM_POWER_STATUS& s = status->status;
    std::string text(kHeader);
    text += "\nACLineStatus\t" + std::to_string(s.ACLineStatus);
    text += "\nBatteryFlag\t" + std::to_string(s.BatteryFlag);
    text += "\nBatteryLifePercent\t" + std::to_string(s.BatteryLifePercent);
    text += "\nSystemStatusFlag\t" + std::to_string(s.SystemStatusFlag);
    text += "\nBatteryLifeTime\t" + std::to_string(s.BatteryLifeTime);
    text += "\nBatteryFullLifeTime\t" + std::to_string(s.BatteryFullLifeTime);
    text += "\nError\t" + std::to_string(status->error) + "\n";
    return power::WriteStateFile(PowerStatusFilePath(), text, kPowerStatusFileMaxSize, 0644);
}

DWORD ReadPowerStatusFile(std::optional<PowerStatusOverride>* status)
{
    if (!status) return ERROR_INVALID_PARAMETER;
    std::string text;
    const DWORD rc = power::ReadStateFile(PowerStatusFilePath(), kPowerStatusFileMaxSize, &text);
    if (rc == ERROR_FILE_NOT_FOUND) {
        status->reset();
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;

    std::map<std::string, std::uint64_t, std::less<>> fields;
    const std::map<std::string_view, std::uint64_t> limits = {
        {"ACLineStatus", 255},          {"BatteryFlag", 255},     {"BatteryLifePercent", 255},
        {"SystemStatusFlag", 255},      {"BatteryLifeTime", 0xFFFFFFFFu}, {"BatteryFullLifeTime", 0xFFFFFFFFu},
        {"Error", 0xFFFFFFFFu}};
    std::size_t pos = 0;
    bool header = false;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) return ERROR_INVALID_DATA;
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!header) {
            if (line != kHeader) return ERROR_INVALID_DATA;
            header = true;
            continue;
        }
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) return ERROR_INVALID_DATA;
        const auto limit = limits.find(line.substr(0, tab));
        std::uint64_t value = 0;
        if (limit == limits.end() || !ParseNumber(line.substr(tab + 1), limit->second, &value) ||
            !fields.emplace(std::string(limit->first), value).second)
            return ERROR_INVALID_DATA;
    }
    if (fields.size() != limits.size()) return ERROR_INVALID_DATA;

    PowerStatusOverride result;
    result.status.ACLineStatus = static_cast<BYTE>(fields["ACLineStatus"]);
    result.status.BatteryFlag = static_cast<BYTE>(fields["BatteryFlag"]);
    result.status.BatteryLifePercent = static_cast<BYTE>(fields["BatteryLifePercent"]);
    result.status.SystemStatusFlag = static_cast<BYTE>(fields["SystemStatusFlag"]);
    result.status.BatteryLifeTime = static_cast<DWORD>(fields["BatteryLifeTime"]);
    result.status.BatteryFullLifeTime = static_cast<DWORD>(fields["BatteryFullLifeTime"]);
    result.error = static_cast<DWORD>(fields["Error"]);
    *status = result;
    return ERROR_SUCCESS;
}

DWORD ApplyPowerStatusFile()
{
    std::optional<PowerStatusOverride> status;
    const DWORD rc = ReadPowerStatusFile(&status);
    if (rc != ERROR_SUCCESS) return rc;
    SetPowerStatusOverride(status);
    return ERROR_SUCCESS;
}

} // namespace plat
