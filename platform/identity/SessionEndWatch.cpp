#include "platform/identity/SessionEndWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sec {

SessionEndWatch::SessionEndWatch(DWORD sessionId)
{
    if (sessionId == 0) return;
    m_folder = plat::StatePath(SessionFolderName(sessionId));
    m_fd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (m_fd.Get() < 0) {
        m_error = errno;
        m_state = Watching::Failed;
        return;
    }
    // The watch comes first: a folder removed after the look below is seen.
    const std::string sessions = plat::StatePath("sessions");
    if (::inotify_add_watch(m_fd.Get(), sessions.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW) <
        0) {
        m_error = errno;
        m_state = Watching::Failed;
        m_fd.Reset();
        return;
    }
    struct stat st {};
    if (::lstat(m_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_state = Watching::NoFolder;
        m_fd.Reset();
        return;
    }
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_state = Watching::Yes;
}

bool SessionEndWatch::FolderIsTheSame() const
{
    // The same path is not enough: a log-off and a log-on under the same id
    // make another folder there.
    struct stat st {};
    return ::lstat(m_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == m_device &&
           st.st_ino == m_inode;
}

bool SessionEndWatch::Ended()
{
    if (m_fd.Get() < 0 || m_ended) return m_ended;
    // The folder's own entry removed or moved away ends the session, even when
    // a new folder of the same id takes the old one's inode number at once (a
    // file system reuses freed numbers). When the events cannot tell (a lost
    // queue, "sessions" itself gone) the folder's identity answers.
    const std::size_t slash = m_folder.rfind('/');
    const std::string name = slash == std::string::npos ? m_folder : m_folder.substr(slash + 1);
    alignas(inotify_event) char events[4096];
    bool look = false;
    for (;;) {
        const ssize_t got = ::read(m_fd.Get(), events, sizeof events);
        if (got <= 0) break;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += sizeof(inotify_event) + event->len;
            if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && event->len > 0 &&
                std::string(event->name) == name)
                m_ended = true;
            else if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0)
                look = true;
        }
    }
    if (!m_ended && look && !FolderIsTheSame()) m_ended = true;
    return m_ended;
}

} // namespace plat::sec
