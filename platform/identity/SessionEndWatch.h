#pragma once
// The end of a program's session as the session's folder tells it. The folder
// below the state root ("sessions/<id>", SessionFolder.h) lives from the log-on
// to the log-off: kplat removes the simulated console's after the log-off's
// messages, the service those of the machine's own sessions once they are gone.
// Its removal (or its replacement by another log-on's folder under the same id)
// is the session's end, also for a program that has no window on the session's
// desktop or missed the log-off's WM_ENDSESSION.
//
// An inotify watch on "sessions" (root's, readable by all) sees the folder go;
// nothing wakes while it stays, however the session's own files change.
#include <sys/types.h>

#include <string>

#include "platform/base/WinTypes.h"
#include "platform/files/UniqueFd.h"

namespace plat::sec {

class SessionEndWatch {
public:
    enum class Watching {
        Yes,
        NoSession,  // session 0: no user's session
        NoFolder,   // the session has no folder (started outside the sessions the root keeps)
        Failed,     // inotify refused (errno in Error())
    };

    explicit SessionEndWatch(DWORD sessionId);

    Watching State() const { return m_state; }
    int Error() const { return m_error; }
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
    Watching m_state = Watching::NoSession;
    int m_error = 0;
};

} // namespace plat::sec
