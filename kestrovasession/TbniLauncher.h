#pragma once
// How the agent starts and ends its session's notification-area program
// (KestrovaQXTBNI). The session object's SetShowTBNI asks for the icon shown or
// hidden; each request starts "<InstallDir>/bin/KestrovaQXTBNI -install" or
// "-uninstall", one start at a time. A request is never skipped for asking what
// was asked before: the program may have ended since (its menu's Exit, a
// crash), and a start of "-install" while it runs ends at once by the program's
// own one-instance rule.
// - A start of "-install" has settled once its process has made the program's
//   window on the session's desktop, or has ended (another instance runs); one
//   of "-uninstall" once its process has ended, which is after the instance it
//   asked to quit has ended. Only then is the next request started, so the
//   program's own handshake (tbni/) meets the starts in the order the service
//   asked for them, however fast they come (the service's start asks for hidden
//   and shown again within milliseconds of the agent's registration).
// - What is asked while a start is under way is folded into one start after
//   it, with the last setting asked.
// - Once the session ends (the log-off) nothing more is started, and the agent,
//   before it exits, waits for the instances the session's desktop had then (a
//   start still under way too): first for the log-off's own messages to end
//   them, then it asks those still there to quit (WM_QUIT), and once
//   kTrayEndBoundMs has passed it ends the processes still running. An instance that missed the log-off (busy while it was sent,
//   started while it went round) or cannot take its messages (stopped, a call
//   that never comes back) does not outlive the session.
// Nothing polls: the launcher's thread sleeps on the started process, the
// desktop's window table and its own events.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/QXLog.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"
#include "platform/sync/Sync.h"
#include "platform/window/WindowList.h"

class CChildReaper;

// The program's hidden window, by which its instances are found.
inline constexpr char16_t kTrayWindowClass[] = u"KESTROVAQXTBNI";
inline constexpr char16_t kTrayWindowTitle[] = u"KestrovaQXTBNI";
// How long an instance may take to end once asked: its longest call to the
// service (a 10-second deadline) and the time to close its dialogs.
inline constexpr DWORD kTrayEndBoundMs = 15000;
// How long the log-off's own messages are given to end an instance.
inline constexpr DWORD kTrayLogOffAnswerMs = 5000;
// How long a start may take to settle before the next change goes ahead
// without it (logged): far more than a start takes on a loaded machine.
inline constexpr DWORD kTraySettleBoundMs = 60000;

// "<installDir>/bin/KestrovaQXTBNI", with exactly one separator.
std::u16string TbniProgramPath(std::u16string installDir);

class CTbniLauncher {
public:
    // installDir: the install folder, read at each start; the reaper reaps the
    // started processes.
    CTbniLauncher(std::function<std::u16string()> installDir, CChildReaper& reaper,
                  const plat::IClock& clock = plat::Clock());
    ~CTbniLauncher();
    CTbniLauncher(const CTbniLauncher&) = delete;
    CTbniLauncher& operator=(const CTbniLauncher&) = delete;

    // S_OK when the request is taken: started now, or to be started once the
    // start under way has settled. E_FAIL when the program could not be started
    // now (logged "Could not execute ..."); the next request tries again.
    HRESULT SetShow(bool show);

    // The session ends: nothing more starts; the instances on the desktop now
    // (and a start under way) are the session's.
    void OnSessionEnd();
    // After OnSessionEnd (else nothing): waits for those instances, asks those
    // still running after kTrayLogOffAnswerMs to quit and ends those still
    // running after boundMs. The number ended that way.
    std::size_t AwaitInstancesEnded(DWORD boundMs = kTrayEndBoundMs);

    // Stops the thread; what is under way is left as it is (tests, and Reset).
    void Stop();
    // Stops and forgets everything: a fresh process's launcher (tests).
    void Reset();

    // Starts that have settled (tests wait on it); a start that a settling one
    // makes is counted in Started() before the settling is.
    const plat::AwaitableCounter& Settled() const { return m_settled; }
    // Processes started.
    const plat::AwaitableCounter& Started() const { return m_started; }

private:
    struct Start {
        bool show = false;
        pid_t pid = -1;
        plat::sync::UniqueHandle process;
        plat::sync::UniqueHandle tableChange; // "-install" only
        std::uint64_t deadline = 0;           // monotonic ticks
    };
    HRESULT LaunchLocked(bool show, std::unique_lock<std::mutex>& lock);
    void Run();
    // True when the start has settled (its window is there or it ended).
    bool HasSettled(const Start& start) const;
    void Settle(std::unique_lock<std::mutex>& lock);
    // Posts WM_QUIT to the windows of the instances taken at the session's end
    // that still run and were not asked yet.
    void AskInstancesToQuit();

    std::function<std::u16string()> m_installDir;
    CChildReaper& m_reaper;
    const plat::IClock& m_clock;

    std::mutex m_mutex;
    bool m_desired = false;
    bool m_pending = false;        // asked while a start was under way
    std::optional<Start> m_start;  // the start under way
    bool m_sessionEnded = false;
    struct Instance {
        DWORD pid = 0;
        plat::sync::UniqueHandle process;
        bool asked = false;
    };
    std::vector<Instance> m_instances; // taken at the session's end
    plat::sync::UniqueHandle m_wake; // auto reset: a start to watch
    plat::sync::UniqueHandle m_stop; // manual reset
    std::thread m_thread;
    plat::AwaitableCounter m_settled;
    plat::AwaitableCounter m_started;

    QX_CLASS_LOGGER("KestrovaSession.TbniLauncher")
};
