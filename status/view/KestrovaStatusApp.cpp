#include "status/view/KestrovaStatusApp.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "common/IntlHelper/CultureHelper.h"
#include "common/remoting/RemotingLogSink.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "platform/base/Clock.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/gui/gtk/GtkShell.h"
#include "platform/gui/gtk/SessionEnd.h"
#include "platform/identity/ProcessTable.h"
#include "platform/gui/gtk/WidgetDump.h"
#include "status/StatusReport.h"
#include "status/view/KestrovaStatusDlg.h"

int KestrovaStatusMain(int argc, char** argv, const std::function<bool(Gtk::Window&)>& onShown)
{
    CCultureHelper::InitInstance();
    bool dump = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--dump-widgets") {
            dump = true;
        } else {
            std::fprintf(stderr, "usage: KestrovaStatus [--dump-widgets]\n");
            return 2;
        }
    }
    if (!plat::gui::StartGtk(&argc, &argv)) {
        std::fprintf(stderr, "KestrovaStatus: cannot open display\n");
        return 1;
    }

    // The service is reached over the remoting layer; the runtime outlives the
    // dialog and every object a report made.
    RegisterServiceInterfaces();
    // No log file of its own: the remoting layer's warnings go to standard error.
    InstallRemotingStreamSink("KestrovaStatus", std::cerr);
    struct SinkRemoval {
        ~SinkRemoval() { RemoveRemotingLogSink(); }
    } sinkRemoval;
    plat::remote::CRemotingRuntime runtime;
    runtime.MakeDefault();

    CStatusReport report;
    CKestrovaStatusDlg dialog([&report] { return report.Build(); }, plat::Clock());
    if (dump) {
        dialog.Initialise();
        dialog.show_all();
        if (onShown && !onShown(dialog)) return 1;
        std::fputs(plat::gui::DumpWidgets(dialog).c_str(), stdout);
        return 0;
    }
    // The window ends with its session, however it was started: the session's
    // end answers the dialog as if it were closed.
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    plat::gui::SessionEndSource session(plat::gui::ProgramSessionId(), [] {});
    dialog.ShowThenInitialise();
    if (!session.CheckNow()) dialog.run();
    return 0;
}
