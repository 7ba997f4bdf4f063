#pragma once
// The search for running protected applications: the visible top-level windows
// of the interactive desktop (by title and class) and the running processes (by
// executable name, and whether the executable lies on a network file system),
// each put to a matcher.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/config/ProcessInfo.h"
#include "kestrovaqx/config/WindowInfo.h"
#include "platform/identity/MountInfo.h"
#include "kestrovaqx/protection/ProtectedAppMatcher.h"
#include "platform/base/WinTypes.h"
#include "platform/window/Window.h"

// What the application protection manager searches with (a fake in its tests).
class IProtectedAppEnumerator {
public:
    virtual ~IProtectedAppEnumerator() = default;
    // The process ids of the protected applications found running (ordered,
    // each once). When imageNames is given it receives, for each id found, the
    // executable name its process had in this search (empty when the process
    // could not be read), so a later step can tell whether the id still names
    // the same program.
    virtual void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                                  std::map<DWORD, std::u16string>* imageNames = nullptr) = 0;
    // The record of one process; a record with process id 0 (and an empty name)
    // when it cannot be read. Keeps no state: safe beside a running search.
    virtual CProcessInfo GetProcessInfo(DWORD processId) const = 0;
};

// Processes come from the process table (plat::sec::GetProcessTable), the
// executable name being the last part of the image path. The image is on the
// network when the mount that holds it, as that process sees its mounts
// (<procRoot>/<pid>/mountinfo), is nfs, nfs4, cifs, smb3 or fuse.sshfs.
// Windows are read on the desktop "Default" of the window station "WinSta0".
// One search at a time (the manager's lock sees to it).
class CProtectedAppEnumerator final : public IProtectedAppEnumerator {
public:
    explicit CProtectedAppEnumerator(std::string procRoot = "/proc");

    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                          std::map<DWORD, std::u16string>* imageNames = nullptr) override;
    CProcessInfo GetProcessInfo(DWORD processId) const override;

    // Fill the two lists of a search. A window's network flag is that of its
    // process in the process list when the list has it.
    void EnumerateWindows();
    void EnumerateProcesses();
    const std::vector<CWindowInfo>& GetWindows() const noexcept { return m_windows; }
    const std::vector<CProcessInfo>& GetProcesses() const noexcept { return m_processes; }

private:
    static bool EnumWindowsProc(plat::window::HWND window, plat::window::LPARAM lParam);
    void AddWindow(plat::window::HWND window);
    // The mount tables read during one search, by mount namespace: the
    // processes of a namespace share one, and reading it is the dearest part of
    // a process's record. (A process with a root folder of its own sees its
    // mount points from there, while its image path is seen from ours: such an
    // image may be taken for a local one.)
    using MountTables = std::map<std::string, std::vector<CMountEntry>>;
    CProcessInfo ReadProcessInfo(DWORD processId, MountTables* tables) const;
    bool IsImageOnNetwork(DWORD processId, const std::string& imagePath, MountTables* tables) const;

    std::string m_procRoot;
    std::vector<CWindowInfo> m_windows;
    std::vector<CProcessInfo> m_processes;
    MountTables m_mountTables;
    // The error of the last failed window enumeration, logged once until it
    // changes (a damaged window list would otherwise fill the log at each poll).
    DWORD m_lastEnumWindowsError = 0;

    QX_CLASS_LOGGER("ApplicationProtection.CProtectedAppEnumerator")
};
