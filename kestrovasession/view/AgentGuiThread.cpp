#include "kestrovasession/view/AgentGuiThread.h"

#include <cstdlib>
#include <future>

#include "platform/base/Text.h"
#include "platform/gui/gtk/GtkShell.h"

namespace {
std::string EnvironmentDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}
} // namespace

CAgentGuiThread::CAgentGuiThread() : CAgentGuiThread(EnvironmentDisplay()) {}

CAgentGuiThread::CAgentGuiThread(std::string display) : m_display(std::move(display)) {}

CAgentGuiThread::~CAgentGuiThread()
{
    bool running = false;
    {
        std::lock_guard lock(m_mutex);
        running = m_state == State::Running;
    }
    if (running) {
        Glib::RefPtr<Glib::MainLoop> loop = m_loop;
        m_context->invoke([loop] {
            loop->quit();
            return false;
        });
    }
    if (m_thread.joinable()) m_thread.join();
}

bool CAgentGuiThread::Ensure()
{
    std::unique_lock lock(m_mutex);
    if (m_state == State::NotStarted) {
        if (m_display.empty()) {
            m_state = State::Failed;
            return false;
        }
        m_state = State::Starting;
        m_thread = std::thread([this] { ThreadMain(); });
    }
    m_changed.wait(lock, [this] { return m_state != State::Starting; });
    return m_state == State::Running;
}

void CAgentGuiThread::ThreadMain()
{
    std::string display = m_display;
    char program[] = "KestrovaSession";
    char option[] = "--display";
    char* arguments[] = {program, option, display.data(), nullptr};
    char** argv = arguments;
    int argc = 3;
    if (!plat::gui::StartGtk(&argc, &argv)) {
        ++m_failuresLogged;
        Log(qxlog::Warn(), u"The display {0:%s} could not be opened; the power change dialog is shown on the session's "
                           u"simulated desktop only.",
            plat::Utf8ToUtf16(m_display));
        std::lock_guard lock(m_mutex);
        m_state = State::Failed;
        m_changed.notify_all();
        return;
    }
    Glib::RefPtr<Glib::MainContext> context = Glib::MainContext::get_default();
    Glib::RefPtr<Glib::MainLoop> loop = Glib::MainLoop::create(context);
    {
        std::lock_guard lock(m_mutex);
        m_context = context;
        m_loop = loop;
        m_state = State::Running;
    }
    m_changed.notify_all();
    loop->run();
}

bool CAgentGuiThread::Run(const std::function<void()>& work)
{
    if (!Ensure()) return false;
    std::promise<void> done;
    m_context->invoke([&work, &done] {
        try {
            work();
        } catch (const std::exception& e) {
            Log(qxlog::Error(), u"A window failed on the GUI thread: {0:%s}", plat::Utf8ToUtf16(e.what()));
        } catch (...) {
            Log(qxlog::Error(), u"A window failed on the GUI thread.");
        }
        done.set_value();
        return false;
    });
    done.get_future().wait();
    return true;
}
