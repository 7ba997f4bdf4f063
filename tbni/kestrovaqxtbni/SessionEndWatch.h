#pragma once
// The end of the program's session as the session's folder tells it. The
// folder below the state root ("sessions/<id>", platform/identity's
// SessionFolder.h) lives from the log-on to the log-off: kplat removes the
// simulated console's after the log-off's messages, the service those of the
// machine's own sessions once they are gone. Its removal (or its replacement by
// another log-on's folder) is the session's end also for a program that missed
// the log-off's WM_ENDSESSION: busy in a call while it was sent, or started while
// the log-off went round the windows.
//
// An inotify watch on "sessions" (root's, readable by all) sees the folder go;
// nothing wakes while it stays, however the session's own files change.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/base/WinTypes.h"
#include "platform/files/UniqueFd.h"

class CSessionEndWatch {
public:
    // Nothing is watched for session 0 (no user's session), a session without a
    // folder at the start (the program was started outside the sessions the
    // state root keeps), or when inotify is unavailable; each is logged once.
    explicit CSessionEndWatch(DWORD sessionId);

    // Readable when something changed in "sessions"; -1 when nothing is watched.
    int Descriptor() const { return m_fd.Get(); }
    // Takes what the watch saw: true once the session's folder is gone or is
    // another folder than at the start.
    bool Ended();

private:
    bool FolderIsTheSame() const;

    plat::files::UniqueFd m_fd;
    std::string m_folder;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_ended = false;
};
