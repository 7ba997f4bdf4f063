#include "platform/tool/PowerCommand.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/PowerStatus.h"
#include "platform/power/PowerStatusFile.h"
#include "platform/scm/Scm.h"
#include "platform/tool/ToolStatus.h"

namespace plat::tool {
namespace {

const char* const kUsageText =
    "usage: kplat power list\n"
    "       kplat power query [<SCHEME>]\n"
    "       kplat power setactive <SCHEME>\n"
    "       kplat power setacvalueindex <SCHEME> <SUBGROUP> <SETTING> <INDEX>\n"
    "       kplat power setdcvalueindex <SCHEME> <SUBGROUP> <SETTING> <INDEX>\n"
    "       kplat power delete <SCHEME>\n"
    "       kplat power status [clear]\n"
    "       kplat power ac (online|offline|unknown)\n"
    "       kplat power battery (<PERCENT>|none)\n"
    "       kplat power journal [clear]\n";

int Usage(std::ostream& err, const std::string& why) { return UsageError(err, why, kUsageText); }

int Failure(std::ostream& err, DWORD code)
{
    const std::string text = Utf16ToUtf8(SystemMessageText(code));
    err << "ERROR: " << (text.empty() ? "Unknown error" : text) << " (" << code << ")\n";
    return kFailed;
}

std::string Text(const GUID& g) { return Utf16ToUtf8(UuidToString(g)); }

std::string Hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

bool ParseGuid(const std::string& text, GUID* g) { return GuidFromString(Utf8ToUtf16(text), *g); }

bool ParseIndex(const std::string& text, DWORD* value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    }
    if (v > 0xFFFFFFFFull) return false;
    *value = static_cast<DWORD>(v);
    return true;
}

std::string NameOf(const GUID* scheme, const GUID* subgroup, const GUID* setting)
{
    std::u16string name;
    return PowerReadFriendlyName(scheme, subgroup, setting, &name) == ERROR_SUCCESS ? Utf16ToUtf8(name) : std::string();
}

int List(std::ostream& out, std::ostream& err)
{
    GUID active;
    if (DWORD rc = PowerGetActiveScheme(&active)) return Failure(err, rc);
    out << "Existing power schemes (* Active)\n-----------------------------------\n";
    GUID g;
    for (DWORD i = 0;; ++i) {
        const DWORD rc = PowerEnumerate(ACCESS_SCHEME, nullptr, i, &g);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return Failure(err, rc);
        out << "Power Scheme GUID: " << Text(g) << "  (" << NameOf(&g, nullptr, nullptr) << ")"
            << (g == active ? " *" : "") << "\n";
    }
    return kOk;
}

int Query(const GUID& scheme, std::ostream& out, std::ostream& err)
{
    std::u16string name;
    if (DWORD rc = PowerReadFriendlyName(&scheme, nullptr, nullptr, &name)) return Failure(err, rc);
    out << "Power Scheme GUID: " << Text(scheme) << "  (" << Utf16ToUtf8(name) << ")\n";
    GUID subgroup;
    for (DWORD i = 0; PowerEnumerate(ACCESS_SUBGROUP, nullptr, i, &subgroup) == ERROR_SUCCESS; ++i) {
        out << "  Subgroup GUID: " << Text(subgroup) << "  (" << NameOf(nullptr, &subgroup, nullptr) << ")\n";
        GUID setting;
        for (DWORD j = 0; PowerEnumerate(ACCESS_INDIVIDUAL_SETTING, &subgroup, j, &setting) == ERROR_SUCCESS; ++j) {
            DWORD attributes = 0;
            PowerReadSettingAttributes(&subgroup, &setting, &attributes);
            out << "    Power Setting GUID: " << Text(setting) << "  (" << NameOf(nullptr, &subgroup, &setting) << ")"
                << ((attributes & POWER_ATTRIBUTE_HIDE) ? " [hidden]" : "") << "\n";
            PowerValueRange range;
            if (PowerReadValueRange(&subgroup, &setting, &range) == ERROR_SUCCESS) {
                out << "      Minimum Possible Setting: " << Hex(range.minimum) << "\n"
                    << "      Maximum Possible Setting: " << Hex(range.maximum) << "\n"
                    << "      Possible Settings increment: " << Hex(range.increment) << "\n"
                    << "      Possible Settings units: " << Utf16ToUtf8(range.unit) << "\n";
            }
            std::u16string possible;
            for (DWORD k = 0; PowerReadPossibleFriendlyName(&subgroup, &setting, k, &possible) == ERROR_SUCCESS; ++k)
                out << "      Possible Setting Index: " << k << "  (" << Utf16ToUtf8(possible) << ")\n";
            DWORD ac = 0, dc = 0;
            if (DWORD rc = PowerReadACValueIndex(&scheme, &subgroup, &setting, &ac)) return Failure(err, rc);
            if (DWORD rc = PowerReadDCValueIndex(&scheme, &subgroup, &setting, &dc)) return Failure(err, rc);
            out << "    Current AC Power Setting Index: " << Hex(ac) << "\n"
                << "    Current DC Power Setting Index: " << Hex(dc) << "\n";
        }
    }
    return kOk;
}

const char* AcText(BYTE status)
{
    switch (status) {
    case AC_LINE_OFFLINE: return "offline (on battery)";
    case AC_LINE_ONLINE: return "online";
    default: return "unknown";
    }
}

int ShowStatus(std::ostream& out, std::ostream& err)
{
    std::optional<PowerStatusOverride> simulated;
    if (DWORD rc = ReadPowerStatusFile(&simulated)) return Failure(err, rc);
    SetPowerStatusOverride(simulated);
    out << "Source: " << (simulated ? "simulated (" + PowerStatusFilePath() + ")" : std::string("this machine")) << "\n";
    SYSTEM_POWER_STATUS s;
    if (!GetSystemPowerStatus(&s)) {
        out << "The power status cannot be read.\n";
        return Failure(err, GetLastError());
    }
    out << "AC line: " << AcText(s.ACLineStatus) << " (" << int(s.ACLineStatus) << ")\n"
        << "Battery flag: " << int(s.BatteryFlag) << "\n"
        << "Battery percent: "
        << (s.BatteryLifePercent == BATTERY_PERCENTAGE_UNKNOWN ? std::string("unknown")
                                                                : std::to_string(s.BatteryLifePercent))
        << "\n"
        << "Battery life: "
        << (s.BatteryLifeTime == BATTERY_LIFE_UNKNOWN ? std::string("unknown")
                                                      : std::to_string(s.BatteryLifeTime) + " s")
        << "\n";
    return kOk;
}

// The state to change: the simulated one, else what the machine reports now.
DWORD CurrentState(PowerStatusOverride* state)
{
    std::optional<PowerStatusOverride> simulated;
    if (DWORD rc = ReadPowerStatusFile(&simulated)) return rc;
    if (simulated) {
        *state = *simulated;
    } else {
        SetPowerStatusOverride(std::nullopt);
        *state = PowerStatusOverride{};
        if (!GetSystemPowerStatus(&state->status)) state->status = SYSTEM_POWER_STATUS{};
    }
    state->error = 0;
    return ERROR_SUCCESS;
}

BYTE FlagsFor(BYTE percent, bool charging)
{
    BYTE flag = 0;
    if (percent > 66) flag |= BATTERY_FLAG_HIGH;
    if (percent < 5)
        flag |= BATTERY_FLAG_CRITICAL;
    else if (percent < 33)
        flag |= BATTERY_FLAG_LOW;
    if (charging) flag |= BATTERY_FLAG_CHARGING;
    return flag;
}

int SetAc(const std::string& word, std::ostream& out, std::ostream& err)
{
    BYTE ac = 0;
    if (word == "online") ac = AC_LINE_ONLINE;
    else if (word == "offline") ac = AC_LINE_OFFLINE;
    else if (word == "unknown") ac = AC_LINE_UNKNOWN;
    else return Usage(err, "Expected online, offline or unknown, not " + word);
    PowerStatusOverride state;
    if (DWORD rc = CurrentState(&state)) return Failure(err, rc);
    state.status.ACLineStatus = ac;
    const bool hasBattery = state.status.BatteryFlag != BATTERY_FLAG_NO_BATTERY &&
                            state.status.BatteryLifePercent != BATTERY_PERCENTAGE_UNKNOWN;
    if (hasBattery)
        state.status.BatteryFlag =
            FlagsFor(state.status.BatteryLifePercent, ac == AC_LINE_ONLINE && state.status.BatteryLifePercent < 100);
    if (DWORD rc = WritePowerStatusFile(state)) return Failure(err, rc);
    out << "AC line: " << AcText(ac) << "\n";
    // Running services hear of it as Windows tells them.
    BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE);
    if (ac != AC_LINE_UNKNOWN) {
        const BYTE source[4] = {static_cast<BYTE>(ac == AC_LINE_ONLINE ? 0 : 1), 0, 0, 0};
        BroadcastPowerSettingChange(GUID_ACDC_POWER_SOURCE, source);
    }
    return kOk;
}

int SetBattery(const std::string& word, std::ostream& out, std::ostream& err)
{
    PowerStatusOverride state;
    if (DWORD rc = CurrentState(&state)) return Failure(err, rc);
    if (word == "none") {
        state.status.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        state.status.BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    } else {
        DWORD percent = 0;
        if (!ParseIndex(word, &percent) || percent > 100) return Usage(err, "Expected 0 to 100 or none, not " + word);
        state.status.BatteryLifePercent = static_cast<BYTE>(percent);
        state.status.BatteryFlag =
            FlagsFor(static_cast<BYTE>(percent), state.status.ACLineStatus == AC_LINE_ONLINE && percent < 100);
    }
    state.status.BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
    state.status.BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    if (DWORD rc = WritePowerStatusFile(state)) return Failure(err, rc);
    out << "Battery: " << word << "\n";
    BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE);
    return kOk;
}

int Journal(std::ostream& out, std::ostream& err)
{
    std::vector<PowerJournalEntry> entries;
    if (DWORD rc = ReadPowerJournal(&entries)) return Failure(err, rc);
    for (const auto& e : entries) {
        const std::time_t t = static_cast<std::time_t>(UnixSecondsFromFileTime(e.time));
        std::tm tm{};
        char when[32] = "?";
        if (::gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        out << when << "  " << e.action << "  " << e.detail << "\n";
    }
    return kOk;
}

} // namespace

int RunPowerCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.empty()) return Usage(err, "Too few arguments");
    const std::string& command = args[0];
    if (command == "help") {
        out << kUsageText;
        return kOk;
    }
    const std::size_t n = args.size();
    GUID scheme, subgroup, setting;
    if (command == "list" && n == 1) return List(out, err);
    if (command == "query" && n <= 2) {
        if (n == 1) {
            if (DWORD rc = PowerGetActiveScheme(&scheme)) return Failure(err, rc);
        } else if (!ParseGuid(args[1], &scheme)) {
            return Usage(err, "Not a GUID: " + args[1]);
        }
        return Query(scheme, out, err);
    }
    if ((command == "setactive" || command == "delete") && n == 2) {
        if (!ParseGuid(args[1], &scheme)) return Usage(err, "Not a GUID: " + args[1]);
        const DWORD rc = command == "setactive" ? PowerSetActiveScheme(&scheme) : PowerDeleteScheme(&scheme);
        return rc ? Failure(err, rc) : kOk;
    }
    if ((command == "setacvalueindex" || command == "setdcvalueindex") && n == 5) {
        DWORD index = 0;
        for (std::size_t i = 1; i < 4; ++i)
            if (!ParseGuid(args[i], i == 1 ? &scheme : i == 2 ? &subgroup : &setting))
                return Usage(err, "Not a GUID: " + args[i]);
        if (!ParseIndex(args[4], &index)) return Usage(err, "Not an index: " + args[4]);
        const DWORD rc = command == "setacvalueindex" ? PowerWriteACValueIndex(&scheme, &subgroup, &setting, index)
                                                      : PowerWriteDCValueIndex(&scheme, &subgroup, &setting, index);
        return rc ? Failure(err, rc) : kOk;
    }
    if (command == "status" && n == 1) return ShowStatus(out, err);
    if (command == "status" && n == 2 && args[1] == "clear") {
        const DWORD rc = WritePowerStatusFile(std::nullopt);
        if (rc) return Failure(err, rc);
        BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE);
        return kOk;
    }
    if (command == "ac" && n == 2) return SetAc(args[1], out, err);
    if (command == "battery" && n == 2) return SetBattery(args[1], out, err);
    if (command == "journal" && n == 1) return Journal(out, err);
    if (command == "journal" && n == 2 && args[1] == "clear") {
        const DWORD rc = ClearPowerJournal();
        return rc ? Failure(err, rc) : kOk;
    }
    return Usage(err, "Unknown command or wrong number of arguments: " + command);
}

} // namespace plat::tool
