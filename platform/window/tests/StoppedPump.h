#pragma once
// For tests: a pump in another process (a child of the test) stopped as
// `kill -STOP` stops it, with its queue socket's listen backlog filled, so it
// takes no connection until it goes on: what a stopped program of any user
// leaves for the senders of its windows' messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/window/QueueTestHooks.h"

namespace plat::window::testing {

class StoppedPump {
public:
    StoppedPump() = default;
    StoppedPump(const StoppedPump&) = delete;
    StoppedPump& operator=(const StoppedPump&) = delete;
    ~StoppedPump() { Resume(); }

    // Stops `pid` and fills the backlog of its queue at `socketPath`; false when
    // either fails.
    bool Stop(pid_t pid, const std::string& socketPath)
    {
        int status = 0;
        if (::kill(pid, SIGSTOP) != 0 || ::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))
            return false;
        m_pid = pid;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
        // A listener takes its backlog and one more; far fewer than this bound.
        for (int i = 0; i < 4096; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                const bool full = errno == EAGAIN;
                ::close(fd);
                return full && !m_connections.empty();
            }
            m_connections.push_back(fd);
        }
        return false;
    }

    // Drops the connections and lets the pump go on.
    void Resume()
    {
        for (int fd : m_connections) ::close(fd);
        m_connections.clear();
        if (m_pid > 0) ::kill(m_pid, SIGCONT);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::vector<int> m_connections;
};

// Keeps, from its making until Stop (or its end), each wait of this process's
// senders for room in a pump's full backlog, as the queue's hook sees it begin.
class ConnectWaits {
public:
    struct Wait {
        DWORD process;
        std::uint64_t now;
        std::uint64_t deadline;
    };

    ConnectWaits()
    {
        s_waits.clear();
        testhooks::SetConnectWaitObserver(&Keep);
    }
    ~ConnectWaits() { Stop(); }
    ConnectWaits(const ConnectWaits&) = delete;
    ConnectWaits& operator=(const ConnectWaits&) = delete;

    void Stop() { testhooks::SetConnectWaitObserver(nullptr); }
    const std::vector<Wait>& Seen() const { return s_waits; }

private:
    static void Keep(DWORD process, std::uint64_t now, std::uint64_t deadline)
    {
        s_waits.push_back({process, now, deadline});
    }
    static inline std::vector<Wait> s_waits;
};

} // namespace plat::window::testing
