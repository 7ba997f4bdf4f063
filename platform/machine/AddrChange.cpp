// Interface and address change notices from the kernel's route socket, handed to
// the eventfds that asked for the next one.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/machine/Machine.h"

namespace plat {
namespace {

void Signal(int fd)
{
    const std::uint64_t one = 1;
    // A full counter already says "changed": nothing more to add.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

class AddrChangeWatcher {
public:
    ~AddrChangeWatcher()
    {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            Signal(m_wakeFd);
            m_thread.join();
        }
        for (int fd : m_armed) ::close(fd);
        for (int fd : {m_routeFd, m_wakeFd})
            if (fd >= 0) ::close(fd);
    }

    DWORD Arm(int eventFd)
    {
        if (eventFd < 0 || ::fcntl(eventFd, F_GETFD) < 0) return ERROR_INVALID_HANDLE;
        std::lock_guard lock(m_mutex);
        if (m_failed != 0) return Win32FromErrno(m_failed);
        if (DWORD error = StartLocked()) return error;
        const int copy = ::fcntl(eventFd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return Win32FromErrno(errno);
        m_armed.push_back(copy);
        return ERROR_SUCCESS;
    }

    void SignalAll()
    {
        std::vector<int> armed;
        {
            std::lock_guard lock(m_mutex);
            armed.swap(m_armed);
        }
        for (int fd : armed) {
            Signal(fd);
            ::close(fd);
        }
    }

private:
    DWORD StartLocked()
    {
        if (m_thread.joinable()) return ERROR_SUCCESS;
        const int route = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (route < 0) return Win32FromErrno(errno);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(route, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(route);
            return Win32FromErrno(error);
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            const int error = errno;
            ::close(route);
            return Win32FromErrno(error);
        }
        m_routeFd = route;
        m_wakeFd = wake;
        m_thread = std::jthread([this](std::stop_token stop) { Run(stop); });
        return ERROR_SUCCESS;
    }

    void Run(std::stop_token stop)
    {
        ::pthread_setname_np(::pthread_self(), "AddrChange");
        pollfd fds[] = {{m_routeFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        while (!stop.stop_requested()) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // No more notices: later requests fail, and whoever waits now
                // learns of it as a change and looks again for itself.
                {
                    std::lock_guard lock(m_mutex);
                    m_failed = errno;
                }
                SignalAll();
                return;
            }
            if (fds[0].revents != 0) {
                alignas(nlmsghdr) char buffer[8192];
                // Drained whole: one burst of kernel messages is one change.
                while (::recv(m_routeFd, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
                }
                SignalAll();
            }
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
            }
        }
    }

    std::mutex m_mutex;
    std::vector<int> m_armed;
    int m_routeFd = -1;
    int m_wakeFd = -1;
    int m_failed = 0;
    std::jthread m_thread; // last: joined before the rest goes
};

AddrChangeWatcher& Watcher()
{
    static AddrChangeWatcher watcher;
    return watcher;
}

} // namespace

DWORD NotifyAddrChange(int eventFd) { return Watcher().Arm(eventFd); }

void SignalAddrChangeForTesting() { Watcher().SignalAll(); }

} // namespace plat
