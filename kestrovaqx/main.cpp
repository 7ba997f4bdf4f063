// The KestrovaQX service program (see kestrovaqx/service/).
#include "kestrovaqx/service/ServiceModule.h"
#include "platform/scm/StopSignals.h"

int main(int argc, char** argv)
{
    // Before any thread starts, so Ctrl-C and SIGTERM wait for the service's own watcher.
    plat::BlockStopSignals();
    return KestrovaQXMain(argc, argv);
}
