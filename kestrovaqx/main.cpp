// The KestrovaQX service, run in the foreground. For now it only sets up logging,
// announces itself and waits for its stop signal (SIGINT or SIGTERM).
#include <csignal>
#include <cstdio>

#include <log4cxx/basicconfigurator.h>

#include "common/QXLog.h"

int main()
{
    log4cxx::BasicConfigurator::configure();
    qxlog::SetLoggingInitialized(true);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    LogGlobal(qxlog::Info(), u"KestrovaQX {0:%s} starting in the foreground", u"5.0.0.274");
    int signal = 0;
    sigwait(&stopSignals, &signal);
    LogGlobal(qxlog::Info(), u"KestrovaQX stopping (signal {0:%d})", signal);
    return 0;
}
