#include "status/StatusReport.h"

#include <exception>

#include "common/ByteStream.h"
#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/TimeHelpers.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "pelluvin/messages/PlatformDescription.h"
#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"

namespace {

const CWindowsLocaleTag& LocaleOf(const CCultureHelper& culture)
{
    if (const auto* tag = dynamic_cast<const CWindowsLocaleTag*>(culture.GetLocaleTag())) return *tag;
    return *CWindowsLocaleTag::GetEnglishUSTag();
}

std::uint32_t Code(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

const char16_t* Not(std::int32_t flag) { return flag ? u"" : u"NOT "; }

// The time of day a FILETIME names, as it is (no zone applied).
SYSTEMTIME TimeOfDay(std::uint64_t filetime)
{
    const std::uint64_t seconds = filetime / plat::kTicksPerSecond % 86400u;
    SYSTEMTIME t;
    t.wHour = static_cast<WORD>(seconds / 3600);
    t.wMinute = static_cast<WORD>(seconds / 60 % 60);
    t.wSecond = static_cast<WORD>(seconds % 60);
    return t;
}

} // namespace

CStatusReport::CStatusReport() : m_culture(CCultureHelper::GetInstance()), m_locale(LocaleOf(m_culture)) {}

void CStatusReport::AppendFailure(std::u16string_view text, HRESULT hr) { Append(text, Code(hr)); }

template <class Call>
HRESULT CStatusReport::Guarded(Call call)
{
    if (m_timedOut) return RPC_E_TIMEOUT;
    const HRESULT hr = call();
    if (hr == RPC_E_TIMEOUT) m_timedOut = true;
    return hr;
}

std::u16string CStatusReport::Build()
{
    m_text.clear();
    m_timedOut = false;
    const HRESULT init = plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
        try {
            AppendFailure(u"Unable to initialize COM. (0x{0:%x})\r\n", init);
        } catch (const std::exception&) {
        }
        return m_text;
    }
    struct Apartment {
        ~Apartment() { plat::CoUninitialize(); }
    } apartment;
    try {
        CComPtr<IClientStatus> status;
        const HRESULT hr = plat::CoCreateInstance(CLSID_KestrovaQXService, nullptr,
                                                  CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                                  IClientStatus::kIID, status.ReceiveVoid());
        if (hr != S_OK || !status) {
            AppendFailure(u"Unable to contact Kestrova Client Service. (0x{0:%x})\r\n", hr);
        } else {
            AddConnection(*status);
            AddIdentity(*status);
            AddSettings(*status);
        }
    } catch (const std::exception&) {
        // A value the formatter or the locale cannot write (a time out of range)
        // ends the report where it stands; the object is already released.
    }
    m_text += u"\r\n";
    return m_text;
}

void CStatusReport::AddConnection(IClientStatus& status)
{
    ConnectionRecordBytes record{};
    const HRESULT hr = Guarded([&] { return status.GetConnectionInfo(&record); });
    if (FAILED(hr)) {
        AppendFailure(u"Unable to retrieve connection info from Kestrova Client Service. (0x{0:%x})\r\n", hr);
        return;
    }
    const ConnectionValues c = ReadConnectionRecord(record);
    Append(u"Connection Info:\r\n");
    // The landed formatter reads %S as a narrow text.
    Append(u"\tClient is {0:%S}connected to server\r\n", c.connected ? "" : "NOT ");
    if (!c.connected) {
        if (c.connectionTime == 0) {
            Append(u"\tClient has not connected to server since it started.\r\n");
        } else {
            const SYSTEMTIME local = AsSYSTEMTIME(plat::UnixSecondsFromFileTime(c.connectionTime));
            Append(u"\tLast connected to server at '{0:%s}'\r\n", m_locale.FormatTime(local));
        }
        Append(u"\tAttempting to connect to server every '{0:%d}' min(s)\r\n", c.reconnectMinutes);
    }
    Append(u"\tServer name is '{0:%s}'\r\n", c.host);
    Append(u"\tServer port is '{0:%u}'\r\n", static_cast<std::uint32_t>(c.port));
    Append(u"\tClient Id is '{0:%s}'\r\n", c.clientId);
    if (!c.serverId.empty())
        Append(u"\tServer Id is '{0:%s}'\r\n", c.serverId);
    else
        Append(u"\tServer Id is NOT set\r\n");
    Append(u"\r\n");
}

void CStatusReport::AddIdentity(IClientStatus& status)
{
    PlatformDescriptionBytes image{};
    const HRESULT hr = Guarded([&] { return status.GetClientInfo(&image); });
    if (FAILED(hr)) {
        AppendFailure(u"Unable to retrieve client id info from Kestrova Client Service. (0x{0:%x})\r\n", hr);
        return;
    }
    const PlatformDescription d = PlatformDescription::FromImage(image);
    using F = PlatformDescription;
    Append(u"Client Identity Info:\r\n");
    Append(u"\tClient name is '{0:%s}'\r\n", d.Get(F::ComputerName));
    Append(u"\tClient description is '{0:%s}'\r\n", d.Get(F::Description));
    Append(u"\tClient IP address is '{0:%s}'\r\n", d.Get(F::IpAddress));
    Append(u"\tClient platform is '{0:%s}'\r\n", d.Get(F::WindowsVersionName));
    Append(u"\tClient OS version is '{0:%s}'\r\n", d.Get(F::WindowsVersionNumbers));
    Append(u"\tClient processor is '{0:%s}'\r\n", d.Get(F::Processor));
    Append(u"\tClient BIOS is '{0:%s}'\r\n", d.Get(F::Bios));
    Append(u"\tClient memory is '{0:%s}'\r\n", d.Get(F::PhysicalMemory));
    if (!d.Get(F::UserName).empty())
        Append(u"\tLogged in user is '{0:%s}'\r\n", d.Get(F::UserName));
    else
        Append(u"\tNo user logged in\r\n");
    Append(u"\r\n");
}

bool CStatusReport::AddSettings(IClientStatus& status)
{
    ClientStatusBytes record{};
    HRESULT hr = Guarded([&] { return status.GetClientStatus(&record); });
    if (FAILED(hr)) {
        AppendFailure(u"Unable to retrieve client status from Kestrova Client Service. (0x{0:%x})\r\n", hr);
        return false;
    }
    const ClientStatusValues s = ReadClientStatus(record);

    Append(u"Brindle:\r\n");
    Append(u"\tBrindle is {0:%s}enabled\r\n", Not(s.profileEnforced));
    if (!s.profileEnforced) Append(u"\tClient will NOT enforce power management policy!\r\n");
    if (s.profileId != 0)
        Append(u"\tBrindle Id is '0x{0:%08x}'\r\n", static_cast<std::uint32_t>(s.profileId));
    else
        Append(u"\tNo Brindle has been received from server\r\n");
    if (s.profileError != 0) Append(u"\tBrindle error code is '{0:%d}'\r\n", s.profileError);
    Append(u"\r\n");

    Append(u"Power monitoring:\r\n");
    Append(u"\tMonitor is {0:%s} enabled\r\n", Not(s.monitorEnabled));
    if (!s.monitorEnabled) Append(u"\tClient will NOT monitor power usage!\r\n");
    if (s.monitorId != 0)
        Append(u"\tMonitor Settings Id is '0x{0:%08x}'\r\n", static_cast<std::uint32_t>(s.monitorId));
    else
        Append(u"\tNo monitor settings have been received from server\r\n");
    if (s.monitorError != 0) Append(u"\tMonitor settings error code is '{0:%d}'\r\n", s.monitorError);

    std::int32_t enabled = 0;
    MonitorSettingsBytes monitorBytes{};
    hr = Guarded([&] { return status.GetMonitorSettings(&enabled, &monitorBytes); });
    if (FAILED(hr)) {
        AppendFailure(u"Unable to retrieve client monitor settings from Kestrova Client Service. (0x{0:%x})\r\n", hr);
    } else {
        const MonitorSettingsRecord m = MonitorSettingsRecord::FromBytes(monitorBytes);
        if (m.SendLogsToServer) {
            const std::u16string at = m.SendLogsTime == 0 ? u"NEVER" : m_locale.FormatTime(TimeOfDay(m.SendLogsTime));
            Append(u"\tClient sends logs to server at '{0:%s}'\r\n", at);
        } else {
            Append(u"\tClient does NOT send logs to server\r\n");
        }
        // The record's third field, the word after the send flag, is what the
        // window calls the archive-locally flag.
        CByteReader third(monitorBytes);
        third.Skip(8);
        const std::int32_t archive = third.ReadInt32();
        Append(u"\tClient does {0:%s}archive detailed data locally\r\n", Not(archive));
        Append(u"\tClient does {0:%s}accumulate user activity details daily\r\n", Not(m.EnableUserActivity));
        Append(u"\tClient accumulates system state data on {0:%s} basis\r\n",
               m.EnableHourlyDetail ? u"hourly" : u"daily");
        Append(u"\r\n");
    }

    Append(u"Trace Log:\r\n");
    if (s.traceLogId != 0)
        Append(u"\tTrace Log Settings Id is '0x{0:%08x}'\r\n", static_cast<std::uint32_t>(s.traceLogId));
    else
        Append(u"\tNo trace log settings have been received from server\r\n");
    if (s.traceLogError != 0) Append(u"\tTrace log settings error code is '{0:%d}'\r\n", s.traceLogError);
    TraceLogSettingsBytes traceBytes{};
    hr = Guarded([&] { return status.GetTraceLogSettings(&traceBytes); });
    if (FAILED(hr)) {
        AppendFailure(u"Unable to retrieve client trace log settings from Kestrova Client Service. (0x{0:%x})\r\n", hr);
    } else {
        const TraceLogSettingsRecord t = TraceLogSettingsRecord::FromBytes(traceBytes);
        Append(u"\tLog level is '{0:%d}'\r\n", t.Level);
        if (t.LogSizeLimit != 0) {
            // The limit travels in bytes; the line counts whole kilobytes, rounded
            // up so that a small limit never reads as 0.
            const auto bytes = static_cast<std::uint32_t>(t.LogSizeLimit);
            const auto kilobytes = static_cast<std::int32_t>(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
            Append(u"\tMax log file size is '{0:%ld}' Kbytes\r\n", kilobytes);
        } else {
            Append(u"\tLog file size is unlimited\r\n");
        }
        if (t.LogCountLimit != 0)
            Append(u"\tMax number of log file is '{0:%d}'\r\n", t.LogCountLimit);
        else
            Append(u"\tNumber of log files is unlimited\r\n");
        Append(u"\r\n");
    }

    std::int32_t appId = 0, appEnabled = 0, appError = 0;
    hr = Guarded([&] { return status.GetAppProtInfo(&appId, &appEnabled, &appError); });
    if (FAILED(hr)) {
        AppendFailure(u"Unable to retrieve client app protection settings from Kestrova Client Service. (0x{0:%x})\r\n",
                      hr);
    } else {
        Append(u"Application Protection:\r\n");
        Append(u"\tApp Protection is {0:%s} enabled\r\n", Not(appEnabled));
        if (!appEnabled) Append(u"\tClient will NOT enforce app protection!\r\n");
        if (appId != 0)
            Append(u"\tApp Protection Settings Id is '0x{0:%08x}'\r\n", static_cast<std::uint32_t>(appId));
        else
            Append(u"\tNo app protection settings have been received from server\r\n");
        if (appError != 0) Append(u"\tApp protection settings error code is '{0:%d}'\r\n", appError);
        Append(u"\r\n");
    }

    std::int32_t proxy = 0;
    hr = Guarded([&] { return status.IsWOLProxy(&proxy); });
    if (FAILED(hr))
        AppendFailure(u"Unable to retrieve client proxy information from Kestrova Client Service. (0x{0:%x})\r\n", hr);
    else
        Append(proxy ? u"WOL Proxy: Yes.\r\n" : u"WOL Proxy: No.\r\n");
    return true;
}
