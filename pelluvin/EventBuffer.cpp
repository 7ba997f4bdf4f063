#include "pelluvin/EventBuffer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "pelluvin/TransportOptions.h"
#include "platform/base/WinError.h"

namespace pelluvin {

CEventBuffer::CEventBuffer(const plat::IClock& clock, Limits limits) : m_clock(clock), m_limits(limits)
{
    m_roomFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_roomFd < 0) ThrowOSError(QX_HERE, plat::Win32FromErrno(errno), u"Could not create the event queue's signal.");
}

CEventBuffer::~CEventBuffer()
{
    Stop();
    std::deque<std::unique_ptr<Event>> queue;
    std::deque<Lingering> lingering;
    {
        std::lock_guard lock(m_mutex);
        queue.swap(m_queue);
        lingering.swap(m_lingering);
        m_queued = 0;
        m_queuedBytes = 0;
    }
    // Freed outside the lock: closing a socket may take a moment.
    queue.clear();
    lingering.clear();
    ::close(m_roomFd);
}

void CEventBuffer::AddMessageEvent(SOCKET sock, std::int32_t msgType, std::int32_t length,
                                   std::unique_ptr<std::uint8_t[]> payload, bool listenerTimeUp)
{
    Add(std::unique_ptr<Event>(
        new Event{CS_EVENT_MESSAGE, sock, msgType, length, std::move(payload), listenerTimeUp}));
}

void CEventBuffer::AddDisconnectEvent(SOCKET sock)
{
    Add(std::unique_ptr<Event>(new Event{CS_EVENT_DISCONNECTED, sock, 0, 0, nullptr}));
}

void CEventBuffer::Add(std::unique_ptr<Event> event)
{
    {
        std::lock_guard lock(m_mutex);
        // Tested under the lock, so that nothing is queued once Stop has returned.
        if (m_stopped) return;
        m_queuedBytes += static_cast<std::uint32_t>(event->length);
        m_queue.push_back(std::move(event));
        ++m_queued;
        Hooks().eventsQueued.Increment();
    }
    m_added.notify_all();
}

CSRESULT CEventBuffer::WaitForEvent(std::int32_t queueIndex, std::optional<std::chrono::milliseconds> timeout)
{
    if (queueIndex != 0) return CS_BAD_QUEUE_INDEX;
    std::optional<std::uint64_t> limit;
    if (timeout) {
        limit = m_clock.Monotonic() + static_cast<std::uint64_t>(std::max<std::int64_t>(timeout->count(), 0)) *
                                          plat::kTicksPerMillisecond;
    }
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopped) return CS_LAYER_SHUTDOWN;
        if (!m_queue.empty()) return CS_SUCCESS;
        const std::uint64_t now = m_clock.Monotonic();
        if (limit && now >= *limit) return CS_NO_EVENT;
        std::optional<std::uint64_t> deadline = limit;
        if (!m_lingering.empty()) {
            // Lingering is counted in whole seconds of wall time from a floored
            // start, so this deadline never falls before the take that closes it.
            const std::int64_t left = m_lingering.front().since + static_cast<std::int64_t>(m_limits.lingerSeconds) -
                                      m_clock.NowUnixSeconds();
            if (left <= 0) return CS_NO_EVENT;
            const std::uint64_t due = now + static_cast<std::uint64_t>(left) * plat::kTicksPerSecond;
            if (!deadline || due < *deadline) deadline = due;
        }
        const std::uint64_t lingeringAdded = m_lingeringAdded;
        const auto wake = [&] { return m_stopped || !m_queue.empty() || m_lingeringAdded != lingeringAdded; };
        Hooks().eventWaits.Increment();
        if (deadline) {
            Hooks().timedEventWaits.Increment();
            m_clock.WaitUntil(*deadline, lock, m_added, wake);
        } else {
            m_added.wait(lock, wake);
        }
    }
}

void CEventBuffer::AddClosedSocket(std::shared_ptr<CSocketDescriptor> socket)
{
    const std::int64_t now = m_clock.NowUnixSeconds();
    {
        std::lock_guard lock(m_mutex);
        m_lingering.push_back({std::move(socket), now});
        ++m_lingeringAdded;
    }
    m_added.notify_all();
}

CSRESULT CEventBuffer::GetNextEvent(std::int32_t queueIndex, _CSEVENT* event)
{
    if (IsStopped()) return CS_LAYER_SHUTDOWN;
    if (event == nullptr || queueIndex != 0) return CS_BAD_QUEUE_INDEX;
    const std::int64_t now = m_clock.NowUnixSeconds();

    std::unique_ptr<Event> taken;
    std::deque<Lingering> due;
    CSRESULT result = CS_SUCCESS;
    std::int32_t report = -1;
    {
        std::lock_guard lock(m_mutex);
        while (!m_lingering.empty() && now >= m_lingering.front().since + m_limits.lingerSeconds) {
            due.push_back(std::move(m_lingering.front()));
            m_lingering.pop_front();
        }
        if (m_queued > m_limits.maxEvents && m_takenSinceReport > 1000) {
            m_takenSinceReport = 0;
            report = m_queued;
        }
        if (m_queue.empty()) {
            result = CS_NO_EVENT;
        } else if (m_stopped) {
            result = CS_LAYER_SHUTDOWN;
        } else {
            ++m_takenSinceReport;
            taken = std::move(m_queue.front());
            m_queue.pop_front();
            --m_queued;
            if (taken) m_queuedBytes -= static_cast<std::uint32_t>(taken->length);
            if (m_roomWanted && !IsFullLocked()) SignalRoomLocked();
        }
    }
    if (!due.empty()) {
        const std::size_t closed = due.size();
        due.clear();
        for (std::size_t i = 0; i < closed; ++i) Hooks().lingeringClosed.Increment();
    }
    if (report >= 0) LogGlobal(qxlog::Debug(), u"Number of event: {0:%d}", report);
    if (result != CS_SUCCESS) return result;
    if (!taken) {
        LogGlobal(qxlog::Error(), u"GetNextEvent found an invalid event!");
        return CS_TRANSPORT_ERROR;
    }
    event->kind = taken->kind;
    event->socket = taken->sock;
    event->msgType = taken->msgType;
    event->length = taken->length;
    event->payload = taken->payload.release();
    event->listenerTimeUp = taken->listenerTimeUp;
    return CS_SUCCESS;
}

void CEventBuffer::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped) return;
        m_stopped = true;
        if (m_roomWanted) SignalRoomLocked();
    }
    m_added.notify_all();
}

bool CEventBuffer::IsStopped() const noexcept
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

bool CEventBuffer::IsFull()
{
    std::lock_guard lock(m_mutex);
    m_roomWanted = IsFullLocked();
    return m_roomWanted;
}

bool CEventBuffer::IsFullLocked() const noexcept
{
    return !m_stopped && (m_queued > m_limits.maxEvents || m_queuedBytes > m_limits.maxBytes);
}

void CEventBuffer::SignalRoomLocked() noexcept
{
    m_roomWanted = false;
    const std::uint64_t one = 1;
    // A counter at its limit is already signalled.
    [[maybe_unused]] ssize_t n = ::write(m_roomFd, &one, sizeof one);
}

void CEventBuffer::TakeRoomSignal() noexcept
{
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(m_roomFd, &value, sizeof value);
}

std::int32_t CEventBuffer::QueuedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_queued;
}

std::size_t CEventBuffer::LingeringCount() const
{
    std::lock_guard lock(m_mutex);
    return m_lingering.size();
}

} // namespace pelluvin
