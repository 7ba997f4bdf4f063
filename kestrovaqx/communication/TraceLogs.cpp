#include "kestrovaqx/communication/TraceLogs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "common/ErrorReporting.h"
#include "common/LoggerManager.h"
#include "kestrovaqx/communication/ComProxy.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "platform/base/Text.h"
#include "platform/files/CheckedFile.h"

namespace {

// The longest path the message carries whole.
constexpr std::size_t kLongestPath = TraceLogFile::kPathUnits - 1;

// At most `limit` bytes from the file's start; false when it cannot be opened.
bool ReadPrefix(const std::u16string& path, std::uint64_t limit, std::vector<std::uint8_t>& out)
{
    // The log size setting is an int32: no log file of ours is larger.
    plat::files::CheckedFile file =
        plat::files::CheckedFile::OpenForRead(plat::Utf16ToUtf8(path), std::numeric_limits<std::int32_t>::max());
    if (!file) return false;
    const std::uint64_t count = std::min(file.Size(), limit);
    out.resize(static_cast<std::size_t>(count));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(file.Descriptor(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A file cut short since it was opened sends what it still has.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return true;
}

} // namespace

std::vector<TraceLogFile> CollectTraceLogs(const std::vector<std::u16string>& paths)
{
    std::vector<TraceLogFile> files;
    std::uint64_t total = 0;
    for (const std::u16string& path : paths) {
        // With no more than the entry's own size left, not even an empty file fits.
        if (kTraceLogsLimit - total <= kTraceLogEntryOverhead) break;
        TraceLogFile entry;
        if (path.size() > kLongestPath ||
            !ReadPrefix(path, kTraceLogsLimit - total - kTraceLogEntryOverhead, entry.Content)) {
            LogToLogger(u"KestrovaQX.Kestrova4Communication", qxlog::Error(),
                        u"Could not read contents of trace log file '{0:%S}'", plat::Utf16ToUtf8(path));
            continue;
        }
        total += kTraceLogEntryOverhead + entry.Content.size();
        entry.Path = path;
        files.push_back(std::move(entry));
    }
    return files;
}

void CComProxy::ClientTraceLogs(std::span<const TraceLogFile> files)
{
    CTraceScope trace(u"CComProxy::ClientTraceLogs");
    CClientTraceLogsMsg msg(files);
    Send(msg, u"Sending client trace logs message to server, conn={0:%d}",
         u"Could not send client trace logs message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::HandleClientLoggingMsg(const CClientLoggingMsg& msg)
{
    CLoggerManager& logging = CLoggerManager::GetInstance();
    for (const auto& [level, logger] : msg.Levels) logging.SetLoggerLevel(level, logger);
}

void CKestrova4Communication::OnSetTraceLogSettings(std::int32_t id, const TraceLogSettingsRecord& record)
{
    CTraceScope trace(u"CKestrova4Communication::OnSetTraceLogSettings");
    CClientConfigMgr::GetInstance().SetTraceLogSetttings(CClientConfigMgr::OriginServer, CTraceLogSettings(id, record));
    // At once, also where the configuration keeps its settings elsewhere.
    CLoggerManager& logging = CLoggerManager::GetInstance();
    logging.ApplyTraceLogSettings(record);
    logging.SaveLogSettings();
}

void CKestrova4Communication::OnGetTraceLogs()
{
    CTraceScope trace(u"CKestrova4Communication::OnGetTraceLogs");
    std::lock_guard lock(m_mutex);
    try {
        SendClientTraceLogs();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"There was an unexpected error sending the trace logs.");
    }
}

void CKestrova4Communication::SendClientTraceLogs()
{
    if (!m_proxy.IsConnected()) return;
    const std::vector<TraceLogFile> files = CollectTraceLogs(CLoggerManager::GetInstance().GetLogFileNames());
    m_proxy.ClientTraceLogs(files);
}

void CKestrova4Communication::OnClearTraceLogs() { CLoggerManager::GetInstance().DeleteLogFiles(); }
