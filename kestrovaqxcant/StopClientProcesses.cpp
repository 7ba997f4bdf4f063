// CAStopClientProcesses: the service is stopped and the session programs ended
// before their files are replaced. Nothing here fails the installation.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "kestrovaqxcant/CustomActions.h"
#include "kestrovaqxcant/RegistryText.h"
#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/identity/CheckedRead.h"
#include "platform/identity/ProcessTable.h"
#include "platform/scm/Scm.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/sync/Sync.h"

namespace kestrovaqxcant {
namespace {

constexpr DWORD kStopTimeoutMs = 30000;
// A service's wait hint may be minutes; each wait is kept within these bounds so
// the 30-second limit holds.
constexpr DWORD kMinWaitMs = 1000;
constexpr DWORD kMaxWaitMs = 10000;
constexpr DWORD kAfterServiceMs = 10000;
constexpr DWORD kAfterProcessesMs = 5000;

// The programs of a user's session that use the service's files.
constexpr std::u16string_view kClientPrograms[] = {u"KestrovaSession.exe", u"KestrovaSession",
                                                   u"KestrovaQXTBNI.exe", u"KestrovaQXTBNI"};

std::uint64_t TickCount(const plat::IClock& clock) { return clock.Monotonic() / plat::kTicksPerMillisecond; }

void SleepFor(const plat::IClock& clock, std::uint64_t milliseconds)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    clock.WaitUntil(clock.Monotonic() + milliseconds * plat::kTicksPerMillisecond, lock, cv, nullptr);
}

class ServiceStopper {
public:
    ServiceStopper(InstallerSession& session, const plat::IClock& clock, SC_HANDLE service)
        : m_session(session), m_clock(clock), m_service(service), m_start(TickCount(clock))
    {
    }

    void Run()
    {
        if (!Query()) return;
        if (m_status.dwCurrentState == SERVICE_STOPPED) {
            m_session.Print("Service is already stopped.\n");
            return;
        }
        while (m_status.dwCurrentState == SERVICE_STOP_PENDING) {
            m_session.Print("Service stop pending...\n");
            WaitHint();
            if (!Query()) return;
            if (m_status.dwCurrentState == SERVICE_STOPPED) {
                m_session.Print("Service stopped successfully.\n");
                return;
            }
            if (TimedOut()) {
                m_session.Print("Service stop timed out.\n");
                return;
            }
        }
        SERVICE_STATUS status;
        if (!plat::ControlService(m_service, SERVICE_CONTROL_STOP, &status)) {
            m_session.Print("ControlService failed (%u)\n", plat::GetLastError());
            return;
        }
        m_status.dwCurrentState = status.dwCurrentState;
        m_status.dwWaitHint = status.dwWaitHint;
        while (m_status.dwCurrentState != SERVICE_STOPPED) {
            WaitHint();
            if (!Query()) return;
            if (m_status.dwCurrentState == SERVICE_STOPPED) break;
            if (TimedOut()) {
                m_session.Print("Wait timed out\n");
                return;
            }
        }
        m_session.Print("Service stopped successfully\n");
    }

private:
    bool Query()
    {
        if (plat::QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, &m_status)) return true;
        m_session.Print("QueryServiceStatusEx failed (%u)\n", plat::GetLastError());
        return false;
    }

    std::uint64_t Elapsed() const { return TickCount(m_clock) - m_start; }
    bool TimedOut() const { return Elapsed() >= kStopTimeoutMs; }

    // The service's hint within bounds, and never past the time limit.
    void WaitHint()
    {
        std::uint64_t wait = std::clamp(m_status.dwWaitHint, kMinWaitMs, kMaxWaitMs);
        const std::uint64_t elapsed = Elapsed();
        if (elapsed < kStopTimeoutMs) wait = std::min<std::uint64_t>(wait, kStopTimeoutMs - elapsed);
        SleepFor(m_clock, wait);
    }

    InstallerSession& m_session;
    const plat::IClock& m_clock;
    SC_HANDLE m_service;
    std::uint64_t m_start;
    SERVICE_STATUS_PROCESS m_status;
};

// Whether the program lies in the installation folder or below it.
bool IsInside(const std::u16string& imagePath, const std::filesystem::path& folder)
{
    const std::filesystem::path image(plat::Utf16ToUtf8(imagePath));
    auto f = folder.begin();
    auto i = image.begin();
    for (; f != folder.end(); ++f, ++i) {
        if (f->empty()) continue; // the trailing separator of "/opt/x/"
        if (i == image.end() || *i != *f) return false;
    }
    return i != image.end();
}

// The simulated machine is its state root: a client program started for another
// one (another machine run from the same build, as tests do) is not this
// installation's. A process whose environment cannot be read, or names no root,
// counts as this machine's.
bool OfAnotherStateRoot(DWORD pid)
{
    std::string environment;
    if (plat::sec::detail::ReadSmallFile("/proc/" + std::to_string(pid) + "/environ", &environment) != 0)
        return false;
    constexpr std::string_view kName = "KESTROVA_ROOT=";
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', at), environment.size());
        const std::string_view entry(environment.data() + at, end - at);
        if (entry.substr(0, kName.size()) == kName) {
            std::error_code ec;
            const auto theirs = std::filesystem::weakly_canonical(std::string(entry.substr(kName.size())), ec);
            const auto ours = std::filesystem::weakly_canonical(plat::StateRoot(), ec);
            return theirs != ours;
        }
        at = end + 1;
    }
    return false;
}

// Every process of the name whose program lies in the installation folder: a
// user's own program of that name elsewhere is not ours to end, and each
// session's agent must go, not the first found only.
void EndPrograms(InstallerSession& session, const std::filesystem::path& installFolder)
{
    const auto table = plat::sec::GetProcessTable();
    for (const std::u16string_view name : kClientPrograms) {
        for (const DWORD pid : table->ProcessIds()) {
            const auto record = table->Find(pid);
            if (!record || !plat::EqualsNoCase(plat::sec::ImageFileName(*record), name) ||
                !IsInside(record->imagePath, installFolder) || OfAnotherStateRoot(pid))
                continue;
            plat::sync::UniqueHandle process(plat::sync::OpenProcess(pid));
            if (process && plat::sync::TerminateProcess(process.get(), 0xFFFFFFFFu))
                session.Print("Ended %s (%u)\n", plat::Utf16ToUtf8(record->imagePath).c_str(), pid);
            else
                session.Print("Could not end %s (%u): error %u\n", plat::Utf16ToUtf8(record->imagePath).c_str(), pid,
                              plat::GetLastError());
        }
    }
}

} // namespace

UINT CAStopClientProcesses(InstallerSession& session)
{
    const plat::IClock& clock = plat::Clock();
    SC_HANDLE manager = plat::OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        session.Print("OpenSCManager failed (%u)\n", plat::GetLastError());
        return ERROR_SUCCESS;
    }
    SC_HANDLE service =
        plat::OpenService(manager, u"KestrovaQX", SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS);
    if (service == nullptr) {
        session.Print("OpenService failed (%u)\n", plat::GetLastError());
        plat::CloseServiceHandle(manager);
        return ERROR_SUCCESS;
    }
    ServiceStopper(session, clock, service).Run();
    plat::CloseServiceHandle(service);
    plat::CloseServiceHandle(manager);
    SleepFor(clock, kAfterServiceMs);

    const std::string installDir = ServiceKeyText(u"InstallDir");
    std::error_code error;
    const std::filesystem::path installFolder =
        installDir.empty() ? std::filesystem::path() : std::filesystem::weakly_canonical(installDir, error);
    if (installDir.empty() || error || !installFolder.is_absolute())
        session.Print("No installation folder (InstallDir): no client program is ended\n");
    else
        EndPrograms(session, installFolder);
    SleepFor(clock, kAfterProcessesMs);
    return ERROR_SUCCESS;
}

} // namespace kestrovaqxcant
