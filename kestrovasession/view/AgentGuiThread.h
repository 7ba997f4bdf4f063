#pragma once
// The agent's GUI thread: when the session has a display, GTK runs on a thread
// of its own (the agent's main thread pumps the simulated desktop's queue), and
// the dialogs' threads hand it their work and wait. The display is opened at the
// first need; a display GTK cannot open is logged once and never tried again.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <glibmm/main.h>

#include "common/QXLog.h"

class CAgentGuiThread {
public:
    // The display to open (default: $DISPLAY); empty: the session has none.
    CAgentGuiThread();
    explicit CAgentGuiThread(std::string display);
    ~CAgentGuiThread();
    CAgentGuiThread(const CAgentGuiThread&) = delete;
    CAgentGuiThread& operator=(const CAgentGuiThread&) = delete;

    // Opens the display on the GUI thread once; whether GTK runs.
    bool Ensure();
    // Runs `work` on the GUI thread and waits for it; false when GTK does not run.
    bool Run(const std::function<void()>& work);
    // How often the failure to open the display was logged (tests).
    int FailuresLogged() const { return m_failuresLogged.load(); }

private:
    enum class State { NotStarted, Starting, Running, Failed };
    void ThreadMain();

    const std::string m_display;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::NotStarted;
    std::thread m_thread;
    Glib::RefPtr<Glib::MainContext> m_context;
    Glib::RefPtr<Glib::MainLoop> m_loop;
    std::atomic<int> m_failuresLogged{0};

    QX_CLASS_LOGGER("KestrovaSession.GuiThread")
};
