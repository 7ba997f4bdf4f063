// kpowercpl: the Power Options sheet's stand-in (see PowerSheet.h).
//   kpowercpl [--dump-widgets] [--apply] [--screenshot <file>]
// Without --dump-widgets it shows the sheet until OK, Cancel, its closing or the
// end of its session (its session's folder gone: platform/gui/gtk/SessionEnd.h).
// --dump-widgets prints the sheet's widgets after the first page was activated,
// and the message boxes the pages would show (answered OK), and ends with 0;
// --apply presses Apply first (when a page enabled it); --screenshot writes the
// sheet's first frame as PNG. It sets up no logging of
// its own: the pages' libraries log as they set themselves up, and the sheet's
// refusals go to standard error.
#include <cstdio>
#include <string>

#include "platform/gui/gtk/GtkShell.h"
#include "platform/gui/gtk/SessionEnd.h"
#include "platform/gui/gtk/WidgetDump.h"
#include "platform/gui/gtk/WindowCapture.h"
#include "platform/identity/ProcessTable.h"
#include "platform/powercpl/PowerSheet.h"

int main(int argc, char** argv)
{
    bool dump = false, apply = false;
    std::string screenshot;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dump-widgets") dump = true;
        else if (a == "--apply") apply = true;
        else if (a == "--screenshot" && i + 1 < argc) screenshot = argv[++i];
        else {
            std::fprintf(stderr, "usage: kpowercpl [--dump-widgets [--apply]] [--screenshot FILE]\n");
            return 2;
        }
    }
    if (!plat::gui::StartGtk(&argc, &argv)) {
        std::fprintf(stderr, "kpowercpl: cannot open display\n");
        return 1;
    }
    // The machine's processes as /proc tells them: the session of a sheet that
    // no starter named is its process's.
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    // A picture shows the widgets at rest, not part way through a transition.
    if (!screenshot.empty()) Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    plat::gui::GtkShell gtkShell;
    plat::gui::DumpShell dumpShell;
    plat::gui::SetDesktopShell(dump ? static_cast<plat::gui::IDesktopShell*>(&dumpShell) : &gtkShell);
    int status = 0;
    {
        plat::powercpl::CPowerSheet sheet;
        gtkShell.SetParent(&sheet);
        dumpShell.SetParent(&sheet);
        sheet.LoadHandlers();
        sheet.Start();
        if (!screenshot.empty()) {
            sheet.show_all();
            plat::gui::WaitForFirstFrame(sheet);
            const auto picture = plat::gui::CaptureWindow(sheet);
            if (!picture) {
                std::fprintf(stderr, "kpowercpl: no picture of the window\n");
                status = 1;
            } else {
                picture->save(screenshot, "png");
            }
        }
        if (dump) {
            sheet.show_all();
            if (apply) sheet.Apply();
            std::fputs(plat::gui::DumpWidgets(sheet).c_str(), stdout);
            std::fputs(dumpShell.Dumps().c_str(), stdout);
            sheet.Cancel();
        } else {
            bool running = true;
            sheet.OnEnd([&] {
                running = false;
                if (gtk_main_level() > 0) gtk_main_quit();
            });
            // The sheet ends with its session, as if cancelled (a message box
            // of a page's closed first).
            plat::gui::SessionEndSource session(plat::gui::ProgramSessionId(), [&] { sheet.Cancel(); });
            sheet.show_all();
            if (!session.CheckNow() && running) gtk_main();
        }
    }
    plat::gui::SetDesktopShell(nullptr);
    return status;
}
