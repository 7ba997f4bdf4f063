// The KestrovaQX service program (see kestrovaqx/service/).
#include <sys/resource.h>

#include <algorithm>

#include "common/LogLevels.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "platform/identity/SchedulingPriority.h"
#include "platform/scm/StopSignals.h"

namespace {

// A system service's room against its users' programs; root only.
constexpr int kServiceNice = -10;

// Every user session's programs keep connections to the service (the
// remoting layer's totals grow with the sessions, within what the descriptors
// leave room for): a terminal server's hundreds of sessions need more than a
// login shell's 1,024. Nothing here waits with select().
void RaiseDescriptorLimit()
{
    constexpr rlim_t kWanted = 65536;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kWanted) return;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kWanted) {
        // Root may raise the ceiling too; else the ceiling it is.
        const rlimit raised{kWanted, kWanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? kWanted : std::min(files.rlim_max, kWanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts, so Ctrl-C and SIGTERM wait for the service's own watcher.
    plat::BlockStopSignals();
    // Before any thread starts too: each inherits it. A terminal server's
    // hundreds of sessions starting their programs at once leave a service of
    // ordinary weight seconds without the processor, and every first call of
    // theirs past its deadline (SchedulingPriority.h).
    plat::sec::RaiseSchedulingPriority(kServiceNice);
    RaiseDescriptorLimit();
    qxlog::CreateLogLevels();
    return KestrovaQXMain(argc, argv);
}
