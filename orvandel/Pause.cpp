#include "orvandel/Pause.h"

#include <poll.h>

#include <condition_variable>
#include <mutex>

#include "platform/base/Cancel.h"
#include "platform/base/Clock.h"

namespace orvandel {

namespace {

// Polls the descriptor and the cancel for up to `wait` ms (0: a look only).
PauseEnd Look(int fd, int wait)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {plat::CurrentCancelDescriptor(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait);
    if (ready <= 0) return PauseEnd::Elapsed;
    if (fds[1].revents != 0) return PauseEnd::Cancelled;
    if (fds[0].revents != 0) return PauseEnd::Ready;
    return PauseEnd::Elapsed;
}

} // namespace

PauseEnd Pause(DWORD milliseconds, int fd)
{
    const plat::IClock& clock = plat::Clock();
    const std::uint64_t deadline = clock.Monotonic() + std::uint64_t(milliseconds) * plat::kTicksPerMillisecond;
    if (dynamic_cast<const plat::SystemClock*>(&clock) != nullptr) {
        for (;;) {
            const std::uint64_t now = clock.Monotonic();
            if (now >= deadline) return Look(fd, 0);
            const std::uint64_t left = (deadline - now + plat::kTicksPerMillisecond - 1) / plat::kTicksPerMillisecond;
            const PauseEnd end = Look(fd, static_cast<int>(std::min<std::uint64_t>(left, 0x7FFFFFFF)));
            if (end != PauseEnd::Elapsed) return end;
        }
    }
    // Another clock (a test's) moves by itself only: its wait looks at the
    // descriptors each time it wakes.
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    PauseEnd end = PauseEnd::Elapsed;
    clock.WaitUntil(deadline, lock, cv, [&] {
        end = Look(fd, 0);
        return end != PauseEnd::Elapsed;
    });
    return end;
}

} // namespace orvandel
