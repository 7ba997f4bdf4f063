#include "platform/power/RemoteShutdown.h"

#include <cstdio>
#include <mutex>

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"
#include "platform/power/StateFile.h"
#include "platform/stateroot/StateRoot.h"

namespace {

constexpr std::string_view kHeader = "KestrovaPendingShutdown\t1\n";
constexpr std::uint64_t kMaxPendingFile = 16 * 1024;

std::mutex g_failureLock;
DWORD g_failure = 0;
int g_failureCount = 0;

std::string PendingPath() { return plat::StatePath("power/pending-shutdown.txt"); }

DWORD TakeInjectedFailure()
{
    std::lock_guard guard(g_failureLock);
    if (g_failure == 0 || g_failureCount <= 0) return 0;
    if (--g_failureCount == 0) {
        const DWORD failure = g_failure;
        g_failure = 0;
        return failure;
    }
    return g_failure;
}

BOOL Fail(DWORD code)
{
    plat::SetLastError(code);
    return FALSE_;
}

// Tabs and line ends of a message would break the record's line.
std::string OneLine(std::u16string_view text)
{
    std::string line = plat::Utf16ToUtf8(text);
    for (char& c : line) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

bool ParseNumber(std::string_view text, std::uint64_t* value)
{
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// The pending shutdown of this PC, whose deadline lies ahead.
DWORD PendingNow(std::optional<plat::PendingShutdown>* pending)
{
    if (DWORD rc = plat::ReadPendingShutdown(pending)) return rc;
    if (*pending && (*pending)->deadline <= plat::Clock().Now()) pending->reset();
    return ERROR_SUCCESS;
}

} // namespace

namespace plat {

DWORD ReadPendingShutdown(std::optional<PendingShutdown>* pending)
{
    if (pending == nullptr) return ERROR_INVALID_PARAMETER;
    pending->reset();
    std::string text;
    const DWORD rc = power::ReadStateFile(PendingPath(), kMaxPendingFile, &text);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    if (text.empty()) return ERROR_SUCCESS; // aborted
    if (text.compare(0, kHeader.size(), kHeader) != 0 || text.back() != '\n') return ERROR_INVALID_DATA;
    // deadline, force, reboot, reason, message
    std::string_view rest = std::string_view(text).substr(kHeader.size());
    rest.remove_suffix(1);
    std::string_view fields[5];
    for (int i = 0; i < 4; ++i) {
        const auto tab = rest.find('\t');
        if (tab == std::string_view::npos) return ERROR_INVALID_DATA;
        fields[i] = rest.substr(0, tab);
        rest = rest.substr(tab + 1);
    }
    fields[4] = rest;
    std::uint64_t deadline = 0, force = 0, reboot = 0, reason = 0;
    if (!ParseNumber(fields[0], &deadline) || !ParseNumber(fields[1], &force) || !ParseNumber(fields[2], &reboot) ||
        !ParseNumber(fields[3], &reason) || force > 1 || reboot > 1 || reason > 0xFFFFFFFFu ||
        fields[4].find('\n') != std::string_view::npos)
        return ERROR_INVALID_DATA;
    *pending = PendingShutdown{deadline, force == 1, reboot == 1, static_cast<DWORD>(reason), Utf8ToUtf16(fields[4])};
    return ERROR_SUCCESS;
}

BOOL InitiateSystemShutdownEx(const std::optional<std::u16string>& host, const std::optional<std::u16string>& message,
                              DWORD timeoutSeconds, BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason)
{
    if ((message && message->size() > kMaxShutdownMessage) || (host && host->size() > kMaxShutdownHost))
        return Fail(ERROR_INVALID_PARAMETER);
    if (host) return Fail(RPC_S_SERVER_UNAVAILABLE);
    if (const DWORD injected = TakeInjectedFailure()) return Fail(injected);
    if (DWORD rc = EnsureStateFolder("power")) return Fail(rc);
    power::StateFileLock lock(PendingPath() + ".lock");
    if (lock.Error() != ERROR_SUCCESS) return Fail(lock.Error());
    std::optional<PendingShutdown> pending;
    if (DWORD rc = PendingNow(&pending)) return Fail(rc);
    if (pending) return Fail(ERROR_SHUTDOWN_IN_PROGRESS);

    const std::string text = OneLine(message.value_or(u""));
    const FILETIME deadline = Clock().Now() + static_cast<FILETIME>(timeoutSeconds) * kTicksPerSecond;
    const std::string detail = "timeout=" + std::to_string(timeoutSeconds) +
                               " force=" + std::to_string(forceAppsClosed != 0) +
                               " reboot=" + std::to_string(rebootAfterShutdown != 0) +
                               " reason=" + std::to_string(reason) + " message=" + text;
    // Journaled first: a request that is not in the journal was not made.
    if (DWORD rc = RecordPowerAction(power_action::kInitiateShutdown, detail)) return Fail(rc);
    const std::string record = std::string(kHeader) + std::to_string(deadline) + "\t" +
                               std::to_string(forceAppsClosed != 0) + "\t" + std::to_string(rebootAfterShutdown != 0) +
                               "\t" + std::to_string(reason) + "\t" + text + "\n";
    if (DWORD rc = power::WriteStateFile(PendingPath(), record, kMaxPendingFile)) return Fail(rc);
    return TRUE_;
}

BOOL InitiateSystemShutdown(const std::optional<std::u16string>& host, const std::optional<std::u16string>& message,
                            DWORD timeoutSeconds, BOOL forceAppsClosed, BOOL rebootAfterShutdown)
{
    return InitiateSystemShutdownEx(host, message, timeoutSeconds, forceAppsClosed, rebootAfterShutdown, 0);
}

BOOL AbortSystemShutdown(const std::optional<std::u16string>& host)
{
    if (host && host->size() > kMaxShutdownHost) return Fail(ERROR_INVALID_PARAMETER);
    if (host) return Fail(RPC_S_SERVER_UNAVAILABLE);
    if (DWORD rc = EnsureStateFolder("power")) return Fail(rc);
    power::StateFileLock lock(PendingPath() + ".lock");
    if (lock.Error() != ERROR_SUCCESS) return Fail(lock.Error());
    std::optional<PendingShutdown> pending;
    if (DWORD rc = PendingNow(&pending)) return Fail(rc);
    if (!pending) return Fail(ERROR_NO_SHUTDOWN_IN_PROGRESS);
    if (DWORD rc = power::WriteStateFile(PendingPath(), "", kMaxPendingFile)) return Fail(rc);
    RecordPowerAction(power_action::kAbortShutdown, "");
    return TRUE_;
}

void SetInitiateShutdownFailure(DWORD code, int count)
{
    std::lock_guard guard(g_failureLock);
    g_failure = code;
    g_failureCount = code == 0 ? 0 : count;
}

} // namespace plat
