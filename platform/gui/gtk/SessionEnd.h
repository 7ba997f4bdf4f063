#pragma once
// A window program of a user's session (the property sheet, the status window)
// ends with its session however it was started: once the session's folder goes
// (platform/identity/SessionEndWatch.h), every dialog open is answered as if
// closed (a message box's modal run included) and the program's own end runs.
// The watch is served by GLib's default context, also inside a dialog's modal
// run; nothing wakes while the session lasts.
#include <functional>
#include <memory>

#include <glibmm/main.h>

#include "platform/base/WinTypes.h"
#include "platform/identity/SessionEndWatch.h"

namespace plat::gui {

// The program's session: the one its starter named (KESTROVA_SESSION), else its
// process's as the process table tells it; 0 when neither is known.
DWORD ProgramSessionId();

class SessionEndSource {
public:
    // `end` runs once, on the default context's thread, when the session ends.
    SessionEndSource(DWORD sessionId, std::function<void()> end);
    ~SessionEndSource();
    SessionEndSource(const SessionEndSource&) = delete;
    SessionEndSource& operator=(const SessionEndSource&) = delete;

    bool Watching() const { return m_watch.Descriptor() >= 0; }
    // Checks now (a session that ended while the program started); true once
    // the end has run.
    bool CheckNow();

private:
    void End();

    plat::sec::SessionEndWatch m_watch;
    std::function<void()> m_end;
    bool m_ended = false;
    sigc::connection m_connection;
};

} // namespace plat::gui
