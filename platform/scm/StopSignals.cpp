#include "platform/scm/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/base/WinError.h"

namespace plat {

namespace {

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

bool BlockStopSignals()
{
    sigset_t set = StopSignalSet();
    int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return false;
    }
    return true;
}

bool AreStopSignalsBlocked()
{
    sigset_t current;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
    return sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1;
}

namespace scmdetail {

int OpenStopSignalFd()
{
    if (!AreStopSignalsBlocked()) return -1;
    sigset_t set = StopSignalSet();
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int ReadStopSignal(int fd)
{
    signalfd_siginfo info{};
    ssize_t n;
    do {
        n = ::read(fd, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

} // namespace scmdetail

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal))
{
    m_signalFd = scmdetail::OpenStopSignalFd();
    if (m_signalFd < 0) return;
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) return;
    m_thread = std::thread([this] { Run(); });
}

StopSignalWatcher::~StopSignalWatcher()
{
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_signalFd >= 0) ::close(m_signalFd);
}

void StopSignalWatcher::Run()
{
    for (;;) {
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            if (int signal = scmdetail::ReadStopSignal(m_signalFd)) m_onSignal(signal);
        }
    }
}

} // namespace plat
