#include "kestrovaqx/protection/ProtectedAppEnumerator.h"

#include <unistd.h>

#include <algorithm>

#include "common/SecurityUtils.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/identity/ProcessTable.h"

namespace {

// Room for the window texts read, terminator included.
constexpr int kTextBufferUnits = 512;
// Far above the mount table of any machine (a few hundred lines of ~150 bytes).
constexpr std::uint64_t kMaxMountInfoBytes = 4 * 1024 * 1024;

CProcessInfo NoProcess() { return CProcessInfo(false, std::u16string(), 0); }

// Empties the lists of a search when it ends, however it ends.
template <class Tables>
struct ListsEmptier {
    std::vector<CWindowInfo>& windows;
    std::vector<CProcessInfo>& processes;
    Tables& mountTables;
    ~ListsEmptier()
    {
        windows.clear();
        processes.clear();
        mountTables.clear();
    }
};

// Where a /proc link of the process leads; empty when it cannot be read.
std::string ReadLink(const std::string& path)
{
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 && static_cast<std::size_t>(n) < sizeof target ? std::string(target, static_cast<std::size_t>(n))
                                                                : std::string();
}

} // namespace

CProtectedAppEnumerator::CProtectedAppEnumerator(std::string procRoot) : m_procRoot(std::move(procRoot)) {}

void CProtectedAppEnumerator::GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                                               std::map<DWORD, std::u16string>* imageNames)
{
    found.clear();
    if (imageNames != nullptr) imageNames->clear();
    ListsEmptier<MountTables> emptier{m_windows, m_processes, m_mountTables};
    // The processes first, so that the windows take their network flags from them.
    EnumerateProcesses();
    EnumerateWindows();

    Log(qxlog::Info(), u"GetProtectedApps -> Protecting only specified applications, searching for applications to protect");
    Log(qxlog::Debug(), u"GetProtectedApps -> Searching for windows to protect...");
    for (const CWindowInfo& window : m_windows) {
        if (!matcher.IsMatchingWindow(window)) continue;
        Log(qxlog::Info(), u"GetProtectedApps -> Found an open application to protect with window title '{0:%s}' and class '{1:%s}'",
            window.GetWindowTitle(), window.GetWindowClass());
        // A window whose process is unknown names nothing that could be watched or ended.
        if (window.GetProcessId() != 0) found.insert(window.GetProcessId());
    }
    Log(qxlog::Debug(), u"GetProtectedApps -> Searching for processes to protect...");
    for (const CProcessInfo& process : m_processes) {
        if (!matcher.IsMatchingProcess(process)) continue;
        if (process.IsRunFromNetwork())
            Log(qxlog::Info(), u"GetProtectedApps -> Found an open network application '{0:%s}' to protect",
                process.GetProcessName());
        else
            Log(qxlog::Info(), u"GetProtectedApps -> Found an open application to protect with process '{0:%s}'",
                process.GetProcessName());
        found.insert(process.GetProcessId());
    }
    if (imageNames != nullptr) {
        for (DWORD id : found) (*imageNames)[id];
        for (const CProcessInfo& process : m_processes) {
            auto it = imageNames->find(process.GetProcessId());
            if (it != imageNames->end()) it->second = process.GetProcessName();
        }
    }
    if (!found.empty())
        Log(qxlog::Info(), u"GetProtectedApps -> Found {0:%lu} protected apps running", static_cast<std::uint32_t>(found.size()));
    else
        Log(qxlog::Info(), u"GetProtectedApps -> No protected applications were found");
}

void CProtectedAppEnumerator::EnumerateWindows()
{
    plat::sec::WinStaHandle oldStation, station;
    plat::sec::DesktopHandle oldDesktop, desktop;
    const CSecurityUtils& security = CSecurityUtils::GetInstance();
    security.EnsureDesktop(&oldStation, &oldDesktop, &station, &desktop);
    struct Revert {
        const CSecurityUtils& security;
        plat::sec::WinStaHandle *oldStation, *station;
        plat::sec::DesktopHandle *oldDesktop, *desktop;
        ~Revert() { security.RevertDesktop(oldStation, oldDesktop, station, desktop); }
    } revert{security, &oldStation, &station, &oldDesktop, &desktop};

    m_windows.clear();
    m_mountTables.clear();
    if (plat::window::EnumWindows(&CProtectedAppEnumerator::EnumWindowsProc,
                                  reinterpret_cast<plat::window::LPARAM>(this))) {
        m_lastEnumWindowsError = 0;
        return;
    }
    const DWORD error = plat::GetLastError();
    if (error != m_lastEnumWindowsError)
        Log(qxlog::Error(), u"EnumerateWindows -> EnumWindows() failed, error = {0:%ld}\\\\n", static_cast<std::int32_t>(error));
    else
        Log(qxlog::Debug(), u"EnumerateWindows -> EnumWindows() failed again, error = {0:%ld}", static_cast<std::int32_t>(error));
    m_lastEnumWindowsError = error;
}

bool CProtectedAppEnumerator::EnumWindowsProc(plat::window::HWND window, plat::window::LPARAM lParam)
{
    if (window == 0) return false;
    reinterpret_cast<CProtectedAppEnumerator*>(lParam)->AddWindow(window);
    return true;
}

void CProtectedAppEnumerator::AddWindow(plat::window::HWND window)
{
    if (!plat::window::IsWindowVisible(window)) return;
    char16_t title[kTextBufferUnits] = {};
    char16_t className[kTextBufferUnits] = {};
    // An empty title reads as 0 units without an error of its own: what the
    // last error held before must not pass for one.
    plat::SetLastError(ERROR_SUCCESS);
    DWORD error = ERROR_SUCCESS;
    if (plat::window::GetWindowTextW(window, title, kTextBufferUnits) == 0) error = plat::GetLastError();
    if (plat::window::GetClassNameW(window, className, kTextBufferUnits) == 0) {
        error = plat::GetLastError();
        Log(qxlog::Warn(), u"GetClassName() failed for window 0x{0:%08x}, error = {1:%ld}",
            static_cast<std::uint32_t>(window), static_cast<std::int32_t>(error));
    }
    if (error != ERROR_SUCCESS) return;
    DWORD processId = 0;
    plat::window::GetWindowThreadProcessId(window, &processId);
    bool network = false;
    if (processId != 0) {
        auto listed = std::find_if(m_processes.begin(), m_processes.end(),
                                   [&](const CProcessInfo& p) { return p.GetProcessId() == processId; });
        network = listed != m_processes.end() ? listed->IsRunFromNetwork()
                                              : ReadProcessInfo(processId, &m_mountTables).IsRunFromNetwork();
    }
    m_windows.emplace_back(window, title, className, processId, network);
}

void CProtectedAppEnumerator::EnumerateProcesses()
{
    m_processes.clear();
    m_mountTables.clear();
    for (DWORD id : plat::sec::GetProcessTable()->ProcessIds()) {
        if (id == 0) continue;
        CProcessInfo process = ReadProcessInfo(id, &m_mountTables);
        if (process.GetProcessId() != 0) m_processes.push_back(std::move(process));
    }
}

CProcessInfo CProtectedAppEnumerator::GetProcessInfo(DWORD processId) const { return ReadProcessInfo(processId, nullptr); }

CProcessInfo CProtectedAppEnumerator::ReadProcessInfo(DWORD processId, MountTables* tables) const
{
    if (processId == 0) return NoProcess();
    const std::optional<plat::sec::ProcessRecord> record = plat::sec::GetProcessTable()->Find(processId);
    if (!record) {
        // Ended since it was listed, or its /proc entry cannot be read.
        Log(qxlog::Debug(), u"GetProcessInfo -> process {0:%lu} could not be read", processId);
        return NoProcess();
    }
    if (record->openError != ERROR_SUCCESS) {
        Log(qxlog::Warn(), u"GetProcessInfo -> OpenProcess() returned bad handle for pid {0:%lu}, error = {1:%lu}",
            processId, record->openError);
        return NoProcess();
    }
    const std::u16string& path = record->imagePath;
    const std::u16string name(plat::sec::ImageFileName(*record));
    if (name.empty()) {
        Log(qxlog::Debug(), u"GetProcessInfo -> process {0:%lu} has no image path", processId);
        return NoProcess();
    }
    return CProcessInfo(IsImageOnNetwork(processId, plat::Utf16ToUtf8(path), tables), name, processId);
}

bool CProtectedAppEnumerator::IsImageOnNetwork(DWORD processId, const std::string& imagePath,
                                               MountTables* tables) const
{
    const std::string folder = m_procRoot + "/" + std::to_string(processId);
    std::string key;
    if (tables != nullptr) {
        key = ReadLink(folder + "/ns/mnt");
        if (auto it = tables->find(key); !key.empty() && it != tables->end())
            return IsNetworkFileSystem(FindFileSystemType(it->second, imagePath));
    }
    const std::string file = folder + "/mountinfo";
    plat::files::CheckedFile mountInfo = plat::files::CheckedFile::OpenForRead(file, kMaxMountInfoBytes);
    std::string text;
    const DWORD error = mountInfo ? mountInfo.ReadAll(text) : mountInfo.Error();
    if (error != ERROR_SUCCESS) {
        Log(qxlog::Debug(), u"GetProcessInfo -> the mounts of process {0:%lu} cannot be read (error {1:%lu}); its image counts as local",
            processId, error);
        return false;
    }
    std::vector<CMountEntry> mounts = ParseMountInfo(text);
    const bool network = IsNetworkFileSystem(FindFileSystemType(mounts, imagePath));
    if (!key.empty()) tables->emplace(std::move(key), std::move(mounts));
    return network;
}
