// The KestrovaQX service program (see kestrovaqx/service/).
#include "common/LogLevels.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "platform/scm/StopSignals.h"

int main(int argc, char** argv)
{
    // Before any thread starts, so Ctrl-C and SIGTERM wait for the service's own watcher.
    plat::BlockStopSignals();
    qxlog::CreateLogLevels();
    return KestrovaQXMain(argc, argv);
}
