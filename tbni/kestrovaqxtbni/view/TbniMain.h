#pragma once
// The program KestrovaQXTBNI:
//   KestrovaQXTBNI [-install | -uninstall | -quit | -dontstart] [--dump-widgets]
// It sets logging up (the session module's values), COM and the culture helper,
// reads its command line (TbniCommandLine.h), ends with 0 when another instance
// runs in its session (the mutex), makes its hidden window on the session's
// desktop and shows its icon until "Exit", WM_QUIT from "-quit" or the end of
// the session. The exit code is WM_QUIT's. Without a display it runs on the
// desktop's messages alone, shows nothing and says "cannot open display" once.
//
// --dump-widgets (for tests and the curious) starts as usual but records the
// icon instead of publishing it, prints its menu and balloons, opens the
// pop-up the service's adaptive status chooses, prints it, closes it with its
// close button and ends with 0.
#include <functional>
#include <optional>

#include "platform/gui/Shell.h"
#include "tbni/kestrovaqxtbni/TbniApplication.h"

namespace Gtk {
class Window;
}

struct TbniMainHooks {
    // The service's objects (the remoting layer's when unset).
    std::optional<TbniServices> services;
    // Runs once a pop-up is shown: a dumped one before its widgets are printed
    // (false ends the program with 1), another before its modal loop.
    std::function<bool(Gtk::Window&)> onPopupShown;
    // The desktop shell of a program with a display (the GTK shell when null).
    plat::gui::IDesktopShell* shell = nullptr;
};

int KestrovaQXTBNIMain(int argc, char** argv, const TbniMainHooks& hooks = {});
