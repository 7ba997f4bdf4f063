#pragma once
// A session's own folder, "sessions/<id>/" below the state root (see the table in
// platform/stateroot/README.md): owned by the session's user (0700, the user's
// group), it holds the session's "Local\" named objects, its window table and its
// hook files. Only the machine's owner makes and removes one; what the session's
// user puts there is never trusted by the service.
//
// A folder's removal comes in two steps, so that nobody waits for what a user
// put in it. RemoveSessionFolder takes it out of its place at once, into
// "sessions/.gone/", which only root may pass: from then on nobody reaches what
// it holds by path. The service's SessionFolderSweeper empties what is there,
// on a thread of its own, one folder at a time, each with the rights of the
// folder's owner.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"
#include "platform/files/UniqueFd.h"

namespace plat::sec {

// "sessions/<id>" (decimal), relative to the state root.
std::string SessionFolderName(DWORD sessionId);

// Where removed sessions' folders wait to be emptied, relative to the state root.
inline constexpr char kAsideFolder[] = "sessions/.gone";

// Makes the folder for the user `uid`, or accepts one it already owns. A folder
// of another user gives ERROR_ACCESS_DENIED (remove it first), as does a caller
// that is not the machine's owner.
DWORD EnsureSessionFolder(DWORD sessionId, uid_t uid);

// Moves the session's folder into kAsideFolder under a name of its own,
// "<id>.<pid>.<n>" (a link or file in its place is deleted instead; its target
// stays). Nothing of the folder is read, so it takes no longer whatever the
// user put there; the session's watchers see it go at the move, and its
// programs still writing into it by name find it gone. A process of the user
// that is inside it already (its working folder, an open descriptor) may still
// move things out of it: they are the user's own.
// ERROR_SUCCESS when the session's place is free (also when there was no
// folder), with *aside (when given) the folder's new place relative to the
// state root ("" when nothing was moved); ERROR_ACCESS_DENIED for a caller that
// is not the machine's owner; another error when it could not be moved.
DWORD RemoveSessionFolder(DWORD sessionId, std::string* aside = nullptr);

// Whether the session has a folder this process may use: its own, or any for the
// machine's owner. Whoever cannot use it places its session's objects elsewhere.
bool HasUsableSessionFolder(DWORD sessionId);

// Empties and removes what waits in kAsideFolder, on a thread of its own, one
// folder at a time. A folder is emptied by a process that takes the rights of
// the folder's owner before it reads anything of it (the emptier,
// platform/identity/tools/EmptyFolderMain.cpp, started from its checked binary
// and handed the folder as a descriptor), so it deletes only what that user
// could delete itself; this process then removes the emptied folder. Each
// emptying is bounded: past its time the emptier is killed (the user may stop
// it: the process is the user's). What stays (another's files the user moved
// in, or what the time did not reach) is a leftover, tried again later: soon
// after a try that deleted something, else later and later. Nobody but this
// thread ever waits for an emptier. The log says what was kept, and how many
// leftovers wait.
class SessionFolderSweeper {
public:
    // The waits between tries of a leftover, written against a minute of 60 s
    // (platform/base/ScheduledPeriod.h): after a try that deleted something;
    // after one that did not, twice the wait before, from the first to the longest.
    static constexpr std::chrono::milliseconds kAfterProgress = std::chrono::minutes(1);
    static constexpr std::chrono::milliseconds kFirstBackOff = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds kLongestBackOff = std::chrono::hours(24);

    struct Options {
        IClock* clock = nullptr; // the process-wide clock when null
        // The emptier's binary; the one built with this library when empty.
        std::string emptier{};
        // How long one emptier may run (real time: it is another process's).
        std::chrono::milliseconds emptyingBound = std::chrono::seconds(20);
    };

    SessionFolderSweeper();
    explicit SessionFolderSweeper(Options options);
    ~SessionFolderSweeper();
    SessionFolderSweeper(const SessionFolderSweeper&) = delete;
    SessionFolderSweeper& operator=(const SessionFolderSweeper&) = delete;

    // Looks at kAsideFolder again when it changed since the last look (a folder
    // was set aside): what is new there is tried at once. The first call that
    // finds something there starts the thread. The caller never waits: it reads
    // the folder's times, no more. Does nothing once stopped, or for a caller
    // that is not the machine's owner.
    void Poke();
    // Ends the thread; an emptying under way ends with its process killed. What
    // is left stays aside for the next sweeper.
    void Stop();

    // What it did so far, for the log and for tests.
    struct Counts {
        std::uint64_t tries = 0;   // emptyings tried, each ended and logged
        std::uint64_t removed = 0; // folders that went
        std::size_t leftovers = 0; // folders waiting now
        std::uint64_t nextTry = 0; // monotonic ticks of the next try due (0: none waits)
    };
    Counts Done() const;
    // Blocks until `tries` tries have ended; false after the time-out.
    bool AwaitTries(std::uint64_t tries, std::chrono::milliseconds timeout) const;

private:
    struct Waiting {
        std::uint64_t due = 0;  // monotonic ticks
        std::uint64_t order = 0; // among those due together, the first scheduled first
        std::uint64_t backOff = 0; // ticks; 0 before the first try without progress
    };
    enum class Outcome { Removed, Progress, NoProgress };

    void Run();
    // Adopts what the sweeper does not know yet; forgets what went.
    void ScanLocked(std::unique_lock<std::mutex>& lock);
    std::uint64_t NextTryLocked() const;
    Outcome Sweep(const std::string& name);
    // The emptier's exit code, or -1 when it did not end by itself (killed at
    // its time, or at Stop).
    int RunEmptier(int folder, uid_t owner, const std::string& name);

    IClock& m_clock;
    std::string m_emptier;
    std::chrono::milliseconds m_emptyingBound;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_stopped = false;
    bool m_rescan = false;
    bool m_seen = false;     // whether m_lastChange holds a look at kAsideFolder
    std::int64_t m_lastChange[4] = {}; // its mtime and ctime (seconds, nanoseconds)
    std::map<std::string, Waiting> m_waiting;
    std::uint64_t m_order = 0;
    Counts m_counts;
    files::UniqueFd m_stopEvent; // written by Stop: ends the wait for an emptier
    std::jthread m_thread;
};

} // namespace plat::sec
