#include "platform/tool/ScCommand.h"

#include <charconv>
#include <map>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/scm/Scm.h"
#include "platform/tool/ToolStatus.h"

namespace plat::tool {
namespace {

const char* const kUsageText =
    "usage: kplat sc query <SERVICE>\n"
    "       kplat sc qc <SERVICE>\n"
    "       kplat sc start <SERVICE>\n"
    "       kplat sc stop <SERVICE>\n"
    "       kplat sc interrogate <SERVICE>\n"
    "       kplat sc control <SERVICE> <128-255>\n"
    "       kplat sc config <SERVICE> start= (boot|system|auto|demand|disabled)\n"
    "       kplat sc delete <SERVICE>\n"
    "       kplat sc shutdown\n"
    "       kplat sc power (querysuspend|suspend|resumesuspend|resumeautomatic|resumecritical|\n"
    "                       statuschange|batterylow|<NUMBER>)\n"
    "       kplat sc display (off|on|dim)\n";

int Usage(std::ostream& err, const std::string& why) { return UsageError(err, why, kUsageText); }

int Failure(std::ostream& err, const std::string& call, DWORD code)
{
    const std::string text = Utf16ToUtf8(SystemMessageText(code));
    err << "[SC] " << call << " FAILED " << code << ":\n\n" << (text.empty() ? "Unknown error" : text) << "\n";
    return kFailed;
}

bool ParseNumber(const std::string& text, DWORD* value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value, hex ? 16 : 10);
    return ec == std::errc() && end == last && first != last;
}

const char* StateText(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
    }
}

const char* StartTypeText(DWORD type)
{
    switch (type) {
    case SERVICE_BOOT_START: return "BOOT_START";
    case SERVICE_SYSTEM_START: return "SYSTEM_START";
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "UNKNOWN";
    }
}

void PrintStatus(std::ostream& out, const std::string& name, const SERVICE_STATUS& s)
{
    out << "SERVICE_NAME: " << name << "\n"
        << "        TYPE               : " << std::hex << s.dwServiceType << std::dec << "\n"
        << "        STATE              : " << s.dwCurrentState << "  " << StateText(s.dwCurrentState) << "\n"
        << "        CONTROLS_ACCEPTED  : 0x" << std::hex << s.dwControlsAccepted << std::dec << "\n"
        << "        WIN32_EXIT_CODE    : " << s.dwWin32ExitCode << "\n"
        << "        CHECKPOINT         : " << s.dwCheckPoint << "\n"
        << "        WAIT_HINT          : " << s.dwWaitHint << "\n";
}

// Closes a handle of the manager when it goes.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~ScHandle()
    {
        if (m_handle) CloseServiceHandle(m_handle);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

int ServiceCommand(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err)
{
    const std::string& name = args[1];
    const std::u16string wideName = Utf8ToUtf16(name);
    ScHandle manager(OpenSCManager({}, {}, SC_MANAGER_CONNECT));
    if (!manager) return Failure(err, "OpenSCManager", GetLastError());
    ScHandle service(OpenService(manager.Get(), wideName, SERVICE_ALL_ACCESS));
    if (!service) return Failure(err, "OpenService", GetLastError());
    SERVICE_STATUS status;

    if (command == "query" && args.size() == 2) {
        if (!QueryServiceStatus(service.Get(), &status)) return Failure(err, "QueryServiceStatus", GetLastError());
        PrintStatus(out, name, status);
        return kOk;
    }
    if (command == "qc" && args.size() == 2) {
        QUERY_SERVICE_CONFIG config;
        if (!QueryServiceConfig(service.Get(), &config)) return Failure(err, "QueryServiceConfig", GetLastError());
        out << "SERVICE_NAME: " << name << "\n"
            << "        TYPE               : " << std::hex << config.dwServiceType << std::dec << "\n"
            << "        START_TYPE         : " << config.dwStartType << "   " << StartTypeText(config.dwStartType) << "\n"
            << "        ERROR_CONTROL      : " << config.dwErrorControl << "\n"
            << "        BINARY_PATH_NAME   : " << Utf16ToUtf8(config.lpBinaryPathName) << "\n"
            << "        DISPLAY_NAME       : " << Utf16ToUtf8(config.lpDisplayName) << "\n"
            << "        SERVICE_START_NAME : " << Utf16ToUtf8(config.lpServiceStartName) << "\n";
        for (const auto& dependency : config.lpDependencies)
            out << "        DEPENDENCIES       : " << Utf16ToUtf8(dependency) << "\n";
        return kOk;
    }
    if (command == "start" && args.size() == 2) {
        if (!StartService(service.Get(), 0, nullptr)) return Failure(err, "StartService", GetLastError());
        if (QueryServiceStatus(service.Get(), &status)) PrintStatus(out, name, status);
        return kOk;
    }
    if (command == "delete" && args.size() == 2) {
        if (!DeleteService(service.Get())) return Failure(err, "DeleteService", GetLastError());
        out << "[SC] DeleteService SUCCESS\n";
        return kOk;
    }
    if (command == "config" && args.size() == 4 && args[2] == "start=") {
        static const std::map<std::string, DWORD> types = {{"boot", SERVICE_BOOT_START},
                                                           {"system", SERVICE_SYSTEM_START},
                                                           {"auto", SERVICE_AUTO_START},
                                                           {"demand", SERVICE_DEMAND_START},
                                                           {"disabled", SERVICE_DISABLED}};
        auto type = types.find(args[3]);
        if (type == types.end()) return Usage(err, "Unknown start type " + args[3]);
        if (!ChangeServiceConfig(service.Get(), SERVICE_NO_CHANGE, type->second, SERVICE_NO_CHANGE))
            return Failure(err, "ChangeServiceConfig", GetLastError());
        out << "[SC] ChangeServiceConfig SUCCESS\n";
        return kOk;
    }
    DWORD control = 0;
    if (command == "stop" && args.size() == 2) control = SERVICE_CONTROL_STOP;
    else if (command == "interrogate" && args.size() == 2) control = SERVICE_CONTROL_INTERROGATE;
    else if (command == "control" && args.size() == 3 && ParseNumber(args[2], &control)) {
    } else {
        return Usage(err, "Malformed command line");
    }
    if (!ControlService(service.Get(), control, &status)) return Failure(err, "ControlService", GetLastError());
    PrintStatus(out, name, status);
    return kOk;
}

int Told(std::ostream& out, DWORD count)
{
    out << "Delivered to " << count << " service(s).\n";
    return kOk;
}

} // namespace

int RunScCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.empty()) return Usage(err, "No command");
    const std::string& command = args[0];
    if (command == "shutdown" && args.size() == 1) return Told(out, BroadcastSystemControl(SERVICE_CONTROL_SHUTDOWN));
    if (command == "power" && args.size() == 2) {
        static const std::map<std::string, DWORD> events = {{"querysuspend", PBT_APMQUERYSUSPEND},
                                                            {"suspend", PBT_APMSUSPEND},
                                                            {"resumesuspend", PBT_APMRESUMESUSPEND},
                                                            {"resumeautomatic", PBT_APMRESUMEAUTOMATIC},
                                                            {"resumecritical", PBT_APMRESUMECRITICAL},
                                                            {"statuschange", PBT_APMPOWERSTATUSCHANGE},
                                                            {"batterylow", PBT_APMBATTERYLOW}};
        DWORD event = 0;
        auto named = events.find(args[1]);
        if (named != events.end()) event = named->second;
        else if (!ParseNumber(args[1], &event)) return Usage(err, "Unknown power event " + args[1]);
        int windows = 0;
        const DWORD services = BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, event, &windows);
        Told(out, services);
        out << "Posted to " << windows << " window(s).\n";
        return kOk;
    }
    if (command == "display" && args.size() == 2) {
        static const std::map<std::string, BYTE> states = {{"off", 0}, {"on", 1}, {"dim", 2}};
        auto state = states.find(args[1]);
        if (state == states.end()) return Usage(err, "Expected off, on or dim, not " + args[1]);
        const BYTE data[4] = {state->second, 0, 0, 0};
        return Told(out, BroadcastPowerSettingChange(GUID_MONITOR_POWER_ON, data));
    }
    if (args.size() < 2) return Usage(err, "Malformed command line");
    return ServiceCommand(command, args, out, err);
}

} // namespace plat::tool
