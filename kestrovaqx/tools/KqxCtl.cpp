#include "kestrovaqx/tools/KqxCtl.h"

#include <cstdio>
#include <functional>
#include <span>

#include "common/remoting/RemotingLogSink.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/SerializableProfile.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/remote/RemotingRuntime.h"

namespace {

constexpr const char* kUsage = "usage: kqxctl status | kqxctl profile\n";

// A failed call: its HRESULT and the system's words for it.
class CallFailed {
public:
    CallFailed(const char* what, HRESULT hr) : what(what), hr(hr) {}
    const char* what;
    HRESULT hr;
};

void Check(const char* what, HRESULT hr)
{
    if (FAILED(hr)) throw CallFailed(what, hr);
}

const char* YesNo(std::int32_t value) { return value ? "yes" : "no"; }

std::string U8(const std::u16string& text) { return plat::Utf16ToUtf8(text); }

// The time of day of a FILETIME, "hh:mm:ss" (UTC).
std::string TimeOfDay(std::uint64_t filetime)
{
    const std::uint64_t seconds = (filetime / 10000000u) % 86400u;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return text;
}

// A FILETIME as "YYYY-MM-DD hh:mm:ss UTC".
std::string DateTime(std::uint64_t filetime)
{
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    if (filetime < kUnixEpoch) return "-";
    const time_t seconds = static_cast<time_t>((filetime - kUnixEpoch) / 10000000u);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

template <class I>
CComPtr<I> Query(IUnknown* object)
{
    CComPtr<I> p;
    Check("QueryInterface", object->QueryInterface(I::kIID, p.ReceiveVoid()));
    return p;
}

void Status(IUnknown* service, std::ostream& out)
{
    auto status = Query<IClientStatus>(service);
    auto vrex = Query<IVrexProperties>(service);

    ConnectionRecordBytes connection{};
    Check("GetConnectionInfo", status->GetConnectionInfo(&connection));
    const ConnectionValues c = ReadConnectionRecord(connection);
    if (c.connected)
        out << "Connection:       connected to " << U8(c.host) << ":" << c.port << " since " << DateTime(c.connectionTime)
            << "\n";
    else
        out << "Connection:       not connected (next try in " << c.reconnectMinutes << " minutes)\n";
    out << "Client id:        " << U8(c.clientId) << "\nServer id:        " << U8(c.serverId) << "\n";

    ClientStatusBytes record{};
    Check("GetClientStatus", status->GetClientStatus(&record));
    const ClientStatusValues s = ReadClientStatus(record);
    out << "Client status:    profile " << s.profileId << (s.profileId == -1 ? " (none received)" : "") << ", "
        << (s.profileEnforced ? "enforced" : "not enforced") << "; monitoring settings " << s.monitorId << ", "
        << (s.monitorEnabled ? "enabled" : "disabled") << "; trace-log settings " << s.traceLogId << "\n";

    std::int32_t enabled = 0;
    MonitorSettingsBytes monitorBytes{};
    Check("GetMonitorSettings", status->GetMonitorSettings(&enabled, &monitorBytes));
    const MonitorSettingsRecord m = MonitorSettingsRecord::FromBytes(monitorBytes);
    out << "Monitoring:       " << (enabled ? "enabled" : "disabled") << "; settings " << m.MonitorId
        << ", logs to the server " << (m.SendLogsToServer ? "daily at " + TimeOfDay(m.SendLogsTime) : std::string("never"))
        << ", user activity " << (m.EnableUserActivity ? "on" : "off") << ", hourly detail "
        << (m.EnableHourlyDetail ? "on" : "off") << "\n";

    TraceLogSettingsBytes traceBytes{};
    Check("GetTraceLogSettings", status->GetTraceLogSettings(&traceBytes));
    const TraceLogSettingsRecord t = TraceLogSettingsRecord::FromBytes(traceBytes);
    out << "Trace log:        settings " << t.Id << ", level " << t.Level << ", size limit " << t.LogSizeLimit
        << ", count limit " << t.LogCountLimit << "\n";

    std::int32_t id = 0, error = 0;
    Check("GetAppProtInfo", status->GetAppProtInfo(&id, &enabled, &error));
    out << "Protection:       settings " << id << ", " << (enabled ? "enabled" : "disabled") << "\n";

    std::int32_t value = 0;
    Check("IsWOLProxy", status->IsWOLProxy(&value));
    out << "WOL proxy:        " << YesNo(value) << "\n";
    Check("IsProfileEnabled", vrex->IsProfileEnabled(&value));
    out << "Profile enabled:  " << YesNo(value) << "\n";
    Check("IsOverrideAllowed", vrex->IsOverrideAllowed(&value));
    out << "Override allowed: " << YesNo(value) << "\n";
    Check("GetOverrideBrindle", vrex->GetOverrideBrindle(&value));
    out << "Override set:     " << YesNo(value) << "\n";
}

std::string Days(std::uint8_t mask)
{
    static const char* kNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    std::string text;
    for (int i = 0; i < 7; ++i)
        if (mask & (1 << i)) text += (text.empty() ? "" : " ") + std::string(kNames[i]);
    return text.empty() ? "no day" : text;
}

const char* PowerStateName(std::int32_t state)
{
    switch (state) {
    case ProfileTaskSettings::Shutdown: return "shutdown";
    case ProfileTaskSettings::Suspend: return "standby";
    case ProfileTaskSettings::Hibernate: return "hibernate";
    case ProfileTaskSettings::Adaptive: return "adaptive";
    case ProfileTaskSettings::Reboot: return "reboot";
    default: return "unknown power state";
    }
}

std::string TimeOuts(const ProfileSchemeRecord::TimeOuts& t)
{
    return "standby " + std::to_string(t.StandbyAfter) + ", monitors " + std::to_string(t.MonitorsOffAfter) +
           ", disks " + std::to_string(t.DisksOffAfter) + ", hibernate " + std::to_string(t.HibernateAfter);
}

void Profile(IUnknown* service, std::ostream& out)
{
    auto vrex = Query<IVrexProperties>(service);
    std::vector<std::uint8_t> blob;
    Check("GetProfile", vrex->GetProfile(&blob));
    CSerializableProfile profile;
    profile.Deserialize(std::span<const std::uint8_t>(blob));
    out << "Profile:          \"" << U8(profile.Description) << "\"\n"
        << "Task bar icon:    " << YesNo(profile.ShowTaskBarIcon) << "\n"
        << "Custom scheme:    " << (profile.AllowCustomScheme ? "allowed" : "not allowed") << "\n"
        << "Password on wake: " << YesNo(profile.RequirePasswordOnWake) << "\n"
        << "Tasks:            " << profile.Tasks.size() << "\n";
    int n = 0;
    for (const ProfileTaskSettings& task : profile.Tasks) {
        out << "  " << ++n << ". " << TimeOfDay(task.TimeOfDay) << " on " << Days(task.DaysOfWeek) << ": ";
        if (task.Kind == ProfileTaskSettings::SetScheme) {
            out << "scheme " << task.SchemeId << (task.UseCustomSchemeIfAllowed ? " (or the user's own)" : "");
        } else {
            out << PowerStateName(task.PowerState) << (task.AllowUserSkip ? ", skip allowed" : "")
                << (task.AllowUserDelay ? ", delay up to " + std::to_string(task.MaxDelayHours) + " h" : "")
                << (task.CloseAllApps ? ", closes all applications" : "") << ", message for "
                << task.MessageDisplayMinutes << " min";
            if (!task.Message.empty()) out << ": \"" << U8(task.Message) << "\"";
        }
        out << (task.WakeClientForChange == ProfileTaskSettings::WakeForChange ? "; wakes the PC" : "") << "\n";
    }
    out << "Schemes:          " << profile.Schemes.size() << "\n";
    n = 0;
    for (const ProfileSchemeRecord& scheme : profile.Schemes)
        out << "  " << ++n << ". id " << scheme.Id << " \"" << U8(scheme.Name) << "\" " << U8(scheme.Guid.ToString())
            << "\n     mains: " << TimeOuts(scheme.AC) << "\n     battery: " << TimeOuts(scheme.DC) << "\n";
}

} // namespace

int KqxCtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.size() != 1 || (args[0] != "status" && args[0] != "profile")) {
        err << kUsage;
        return 2;
    }
    RegisterServiceInterfaces();
    // No log file of its own: the remoting layer's warnings go with its errors.
    InstallRemotingStreamSink("kqxctl", err);
    struct SinkRemoval {
        ~SinkRemoval() { RemoveRemotingLogSink(); }
    } sinkRemoval;
    try {
        plat::remote::CRemotingRuntime runtime;
        CComPtr<IUnknown> service;
        Check("Connecting to the service",
              runtime.CreateInstance(CLSID_KestrovaQXService, IID_IUnknown, service.ReceiveVoid()));
        if (args[0] == "status")
            Status(service.Get(), out);
        else
            Profile(service.Get(), out);
        return 0;
    } catch (const CallFailed& failed) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failed.hr));
        const std::string text = U8(plat::SystemMessageText(static_cast<std::uint32_t>(failed.hr)));
        err << "kqxctl: " << failed.what << " failed: " << code << (text.empty() ? "" : " " + text) << "\n";
    } catch (const std::exception& e) {
        err << "kqxctl: the service's answer could not be read: " << e.what() << "\n";
    }
    return 1;
}
