#pragma once
// A peer that writes its frames as fast as the other end takes them and never
// reads a byte of what comes back: on a thread of its own, asleep on its socket
// while the other end reads nothing, until it wrote everything or is stopped.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace plat::remote::testing {

class NeverReadingPeer {
public:
    // frame(i) is the i-th frame, for i below count; done, when given, is
    // called on the peer's thread once it wrote them all. Takes the socket
    // (made non-blocking here).
    NeverReadingPeer(int fd, std::uint64_t count, std::function<std::string(std::uint64_t)> frame,
                     std::function<void()> done = {})
        : m_fd(fd), m_stop(::eventfd(0, EFD_CLOEXEC)), m_count(count), m_frame(std::move(frame)), m_done(std::move(done))
    {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] { Write(); });
    }
    ~NeverReadingPeer()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stop, &one, sizeof one);
        m_thread.join();
        ::close(m_fd);
        ::close(m_stop);
    }
    NeverReadingPeer(const NeverReadingPeer&) = delete;
    NeverReadingPeer& operator=(const NeverReadingPeer&) = delete;

    // Frames written whole so far.
    std::uint64_t Written() const { return m_written.load(); }
    // Whether the other end closed the connection.
    bool Closed() const { return m_closed.load(); }

private:
    void Write()
    {
        for (std::uint64_t i = 0; i < m_count; ++i) {
            const std::string bytes = m_frame(i);
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    m_closed = true;
                    return;
                }
                pollfd waits[2] = {{m_fd, POLLOUT, 0}, {m_stop, POLLIN, 0}};
                if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
                if (waits[1].revents != 0) return;
                if ((waits[0].revents & (POLLERR | POLLHUP)) != 0) {
                    m_closed = true;
                    return;
                }
            }
            ++m_written;
        }
        if (m_done) m_done();
    }

    const int m_fd;
    const int m_stop;
    const std::uint64_t m_count;
    const std::function<std::string(std::uint64_t)> m_frame;
    const std::function<void()> m_done;
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<bool> m_closed{false};
    std::thread m_thread;
};

} // namespace plat::remote::testing
