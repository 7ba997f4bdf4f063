#pragma once
// The end of the program's session as the session's folder tells it
// (platform/identity/SessionEndWatch.h): for a program that missed the log-off's
// WM_ENDSESSION (busy in a call while it was sent, or started while the log-off
// went round the windows). What cannot be watched is logged once.
#include "platform/identity/SessionEndWatch.h"

class CSessionEndWatch {
public:
    // Nothing is watched for session 0 (no user's session), a session without a
    // folder at the start (the program was started outside the sessions the
    // state root keeps), or when inotify is unavailable; each is logged once.
    explicit CSessionEndWatch(DWORD sessionId);

    // Readable when something changed in "sessions"; -1 when nothing is watched.
    int Descriptor() const { return m_watch.Descriptor(); }
    // Takes what the watch saw: true once the session's folder is gone or is
    // another folder than at the start.
    bool Ended() { return m_watch.Ended(); }

private:
    plat::sec::SessionEndWatch m_watch;
};
