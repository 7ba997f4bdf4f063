#include "tbni/kestrovaqxtbni/SessionEndWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/QXLog.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"

CSessionEndWatch::CSessionEndWatch(DWORD sessionId)
{
    if (sessionId == 0) return;
    m_folder = plat::StatePath(plat::sec::SessionFolderName(sessionId));
    m_fd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (m_fd.Get() < 0) {
        LogGlobal(qxlog::Warn(), u"The session's end cannot be watched (errno {0:%d}).", errno);
        return;
    }
    // The watch comes first: a folder removed after the look below is seen.
    const std::string sessions = plat::StatePath("sessions");
    if (::inotify_add_watch(m_fd.Get(), sessions.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW) <
        0) {
        LogGlobal(qxlog::Warn(), u"The session's end cannot be watched (errno {0:%d}).", errno);
        m_fd.Reset();
        return;
    }
    struct stat st {};
    if (::lstat(m_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogGlobal(qxlog::Info(), u"Session {0:%u} has no folder: its end is not watched.", sessionId);
        m_fd.Reset();
        return;
    }
    m_device = st.st_dev;
    m_inode = st.st_ino;
}

bool CSessionEndWatch::FolderIsTheSame() const
{
    struct stat st {};
    return ::lstat(m_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == m_device &&
           st.st_ino == m_inode;
}

bool CSessionEndWatch::Ended()
{
    if (m_fd.Get() < 0 || m_ended) return m_ended;
    // Whatever the events name (another session's folder, "sessions" itself, a
    // lost queue), the folder itself answers.
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (::read(m_fd.Get(), events, sizeof events) > 0) any = true;
    if (any && !FolderIsTheSame()) m_ended = true;
    return m_ended;
}
