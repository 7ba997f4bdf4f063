// kestrova_statechange_view: the agent's countdown dialog in its views (the
// simulated desktop's, and the display's window on the agent-like GUI thread),
// on a clock that stands still, for the window's smoke tests.
//   kestrova_statechange_view [--delay] [--screenshot <png>] [--click <id>] [--click-desktop <id>]
// It shows the dialog of a five-minute reboot countdown (skip allowed, three
// hours of delay), opens the delay dialog with --delay, prints "gtk=<0|1>", the
// widgets of the display's windows, writes their first frame with --screenshot,
// clicks the control in the display's window (or on the desktop), and prints
// "answer=<n>" and, after asking for the display again, "display-failures=<n>".
// Without a click the dialog is closed as by a departed caller (answer 0).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/testsupport/gui/Screenshot.h"
#include "kestrovasession/StateChangeDesktopView.h"
#include "kestrovasession/view/StateChangeGtkView.h"
#include "platform/gui/gtk/WidgetDump.h"
#include "platform/window/Messages.h"

int main(int argc, char** argv)
{
    bool delay = false;
    std::string screenshot;
    int click = 0;
    int clickDesktop = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--delay") delay = true;
        else if (a == "--screenshot" && i + 1 < argc) screenshot = argv[++i];
        else if (a == "--click" && i + 1 < argc) click = std::atoi(argv[++i]);
        else if (a == "--click-desktop" && i + 1 < argc) clickDesktop = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "kestrova_statechange_view: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    CAgentGuiThread gui;
    plat::ManualClock clock;
    CStateChangeGtkView* gtk = nullptr;
    CStateChangeDesktopView* desktop = nullptr;
    StateChangeDlgEnvironment environment;
    environment.clock = &clock;
    environment.keepAwake = [] {};
    environment.lastInput = [](std::uint32_t* tick) {
        *tick = 1;
        return true;
    };
    environment.makeViews = [&] {
        auto views = MakeAgentDialogViews(gui);
        for (auto& v : views) {
            if (auto* g = dynamic_cast<CStateChangeGtkView*>(v.get())) gtk = g;
            if (auto* d = dynamic_cast<CStateChangeDesktopView*>(v.get())) desktop = d;
        }
        return views;
    };
    bool done = false;
    int status = 0;
    environment.onRefreshed = [&](CStateChangeDlgModel& model) {
        if (done) return;
        if (delay && !model.DelayOpen()) {
            model.Delay();
            return;
        }
        done = true;
        std::printf("gtk=%d\n", gtk != nullptr ? 1 : 0);
        if (gtk != nullptr) {
            gtk->WithWindow([&](CStateChangeGtkDlg& window) {
                if (!screenshot.empty()) {
                    Gtk::Window& shown = window.DelayWindow() != nullptr ? *window.DelayWindow() : window;
                    testsupport::WaitForFirstFrame(shown);
                    const auto picture = testsupport::CaptureWindow(shown);
                    if (picture) picture->save(screenshot, "png");
                    else status = 1;
                }
                std::printf("%s", plat::gui::DumpWidgets(window).c_str());
                if (window.DelayWindow() != nullptr)
                    std::printf("%s", plat::gui::DumpWidgets(*window.DelayWindow()).c_str());
                if (click != 0) window.Button(click).clicked();
            });
        }
        if (clickDesktop != 0 && desktop != nullptr) {
            const plat::window::HWND parent = desktop->DelayDialog() != 0 ? desktop->DelayDialog() : desktop->Dialog();
            plat::window::SendMessageW(plat::window::GetDlgItem(parent, clickDesktop), plat::window::BM_CLICK, 0, 0);
        }
        if (click == 0 && clickDesktop == 0) model.Abandon();
    };
    _STATE_CHANGE_QUERY query(OriginSleepTimer);
    query.TargetState = 3;
    query.Reboot = 1;
    query.SetMessage(u"This computer has been idle. Please save your work.");
    query.CountdownMinutes = 5;
    query.SkipAllowed = 1;
    query.MaxDelayHours = 3;
    CStateChangeDlg dialog(0, query, StateChangeDlgEnvironment::WithDefaults(std::move(environment)));
    const DWORD result = dialog.DoModal();
    if (result != 0) {
        std::printf("error=%u\n", static_cast<unsigned>(result));
        return 1;
    }
    const std::int32_t answer = dialog.Choice() == StateChangeChoice::Skip    ? -1
                                : dialog.Choice() == StateChangeChoice::Delay ? dialog.Hours()
                                                                              : 0;
    std::printf("answer=%d\n", answer);
    gui.Ensure();
    std::printf("display-failures=%d\n", gui.FailuresLogged());
    std::fflush(stdout);
    return status;
}
