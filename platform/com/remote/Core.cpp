#include "platform/com/remote/Core.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <capnp/serialize.h>

#include "platform/base/Text.h"
#include "platform/com/Guid.h"

namespace plat::remote {

namespace {

thread_local Core* t_loopCore = nullptr;

HRESULT HResultFromException(const kj::Exception& e)
{
    // Our own RPC system refuses to send a message over the limit the peer reads.
    if (std::strstr(e.getDescription().cStr(), "single-message size limit") != nullptr) return RPC_E_SERVERCALL_RETRYLATER;
    switch (e.getType()) {
    case kj::Exception::Type::DISCONNECTED: return RPC_E_DISCONNECTED;
    case kj::Exception::Type::OVERLOADED: return RPC_E_SERVERCALL_RETRYLATER;
    case kj::Exception::Type::UNIMPLEMENTED: return E_NOTIMPL;
    default: return RPC_E_INVALID_DATA;
    }
}

} // namespace

bool OnLoopThread() noexcept
{
    return t_loopCore != nullptr;
}

// ---------------------------------------------------------------------------
// WorkerPool

bool WorkerPool::Post(std::function<void()>& task)
{
    std::unique_lock lock(m_mutex);
    if (m_stopped) return false;
    m_tasks.push_back(std::move(task));
    // Every queued task needs a thread of its own: one blocked in a call must
    // never hold up the next (nested calls come back to this pool).
    if (m_tasks.size() > m_idle && m_threads.size() < m_max) {
        m_threads.emplace_back([this](std::stop_token stop) { Run(stop); });
    } else {
        lock.unlock();
        m_wake.notify_one();
    }
    return true;
}

void WorkerPool::SetMax(std::size_t maxThreads)
{
    std::lock_guard lock(m_mutex);
    m_max = maxThreads;
}

void WorkerPool::Stop()
{
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        threads = std::move(m_threads);
    }
    for (auto& t : threads) t.request_stop();
    m_wake.notify_all();
    threads.clear(); // joins
    // Tasks a stopping thread left (none normally): run them here.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_tasks);
    }
    for (auto& task : left) task();
}

void WorkerPool::Run(std::stop_token stop)
{
    ::pthread_setname_np(::pthread_self(), "remoting-work");
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_tasks.empty()) {
            if (stop.stop_requested()) return;
            ++m_idle;
            m_wake.wait(lock, stop, [&] { return !m_tasks.empty(); });
            --m_idle;
            continue;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

// ---------------------------------------------------------------------------
// Core

namespace {

// The served connections the process's descriptors leave room for: its limit
// less a quarter (at least 64) for its files, its own connections to others
// and what it starts.
std::size_t RoomOfDescriptors()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    const rlim_t limit = files.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : files.rlim_cur;
    const auto all = static_cast<std::size_t>(std::min<rlim_t>(limit, rlim_t{1} << 20));
    const std::size_t reserve = std::max<std::size_t>(64, all / 4);
    return all > reserve ? all - reserve : 0;
}

} // namespace

Core::Core(IClock& clock, RemotingLimits limits)
    : m_clock(clock), m_limits(limits), m_euid(::geteuid()), m_pool(limits.workers), m_descriptorRoom(RoomOfDescriptors())
{
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Core::~Core()
{
    if (m_eventFd >= 0) ::close(m_eventFd);
}

void Core::Start()
{
    m_timerThread = std::jthread([this] { TimerMain(); });
    m_loopThread = std::jthread([this] { LoopMain(); });
    std::unique_lock lock(m_startMutex);
    m_started.wait(lock, [&] { return m_loopReady; });
}

bool Core::Post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_queueMutex);
        if (m_closed) return false;
        m_queue.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_eventFd, &one, sizeof one);
    return true;
}

void Core::PostWork(std::function<void()> task)
{
    if (!m_pool.Post(task)) task();
}

void Core::Drain()
{
    // The observer is edge-triggered: read the eventfd until EAGAIN, then run
    // everything queued, so a write between the two is never lost.
    std::uint64_t value = 0;
    while (::read(m_eventFd, &value, sizeof value) > 0) {
    }
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_queueMutex);
            batch.swap(m_queue);
        }
        if (batch.empty()) return;
        for (auto& task : batch) {
            task();
            task = nullptr;
        }
    }
}

void Core::LoopMain()
{
    ::pthread_setname_np(::pthread_self(), "remoting-loop");
    kj::AsyncIoContext io = kj::setupAsyncIo();
    // A peer whose messages keep coming would otherwise keep the loop from ever
    // asking the kernel what else is ready: the workers' answers and every other
    // connection would wait for it to pause.
    io.waitScope.setBusyPollInterval(32);
    t_loopCore = this;
    {
        LoopState state(io);
        loop = &state;
        kj::UnixEventPort::FdObserver observer(io.unixEventPort, m_eventFd, kj::UnixEventPort::FdObserver::OBSERVE_READ);
        auto stop = kj::newPromiseAndFulfiller<void>();
        kj::PromiseFulfiller<void>* stopFulfiller = stop.fulfiller.get();
        bool stopping = false;
        std::function<kj::Promise<void>()> pump = [&]() -> kj::Promise<void> {
            return observer.whenBecomesReadable().then([&]() -> kj::Promise<void> {
                Drain();
                bool closed;
                {
                    std::lock_guard lock(m_queueMutex);
                    closed = m_closed;
                }
                if (closed && !stopping) {
                    stopping = true;
                    stopFulfiller->fulfill();
                }
                return pump();
            });
        };
        kj::Promise<void> pumping = pump();
        {
            std::lock_guard lock(m_startMutex);
            m_loopReady = true;
        }
        m_started.notify_all();
        stop.promise.wait(io.waitScope);
        pumping = nullptr;
        // The end: every connection goes (its calls fail, its stubs' objects are
        // released on workers), then the listeners.
        for (auto& [id, conn] : state.conns) conn->shared->dead.store(true);
        std::vector<std::uint64_t> ids;
        for (auto& [id, conn] : state.conns) ids.push_back(id);
        for (std::uint64_t id : ids) CloseLoopConn(*this, id);
        state.listeners.clear();
        state.dispatches.clear();
        // Let cancelled work settle before the loop goes.
        io.waitScope.poll();
        Drain();
        loop = nullptr;
    }
    t_loopCore = nullptr;
}

void Core::Stop()
{
    {
        std::lock_guard lock(m_queueMutex);
        if (m_closed) return;
        m_closed = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_eventFd, &one, sizeof one);
    if (m_loopThread.joinable()) m_loopThread.join();
    {
        std::lock_guard lock(m_timerMutex);
        m_timerStop = true;
    }
    m_timerCv.notify_all();
    if (m_timerThread.joinable()) m_timerThread.join();
    // Tasks that came after the loop's last drain hold no kj object; drop them.
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.clear();
    }
    FailAllPending();
    m_pool.Stop();
    std::lock_guard lock(clientMutex);
    clients.clear();
}

void Core::FailAllPending()
{
    std::set<std::shared_ptr<PendingCall>> pending;
    {
        std::lock_guard lock(m_pendingMutex);
        pending = m_pending;
    }
    for (const auto& call : pending) CompleteCall(call, RPC_E_DISCONNECTED);
}

namespace {

// Ends the call with hr unless it has ended (its caller may have stopped
// waiting); take, given, runs in the same step.
bool EndCall(PendingCall& call, HRESULT hr, const std::function<void()>* take)
{
    {
        std::lock_guard lock(call.mutex);
        if (call.done) return false;
        if (take != nullptr) (*take)();
        call.done = true;
        call.hr = hr;
    }
    call.cv.notify_all();
    return true;
}

} // namespace

void Core::CompleteCall(const std::shared_ptr<PendingCall>& call, HRESULT hr)
{
    EndCall(*call, hr, nullptr);
}

bool CallAnswer::Give(HRESULT hr, const std::function<void()>& take) const
{
    return m_call && EndCall(*m_call, hr, &take);
}

void Core::ArmTimer(std::uint64_t due)
{
    {
        std::lock_guard lock(m_timerMutex);
        if (m_nextDue != 0 && m_nextDue <= due) return;
        m_nextDue = due;
    }
    m_timerCv.notify_all();
}

void Core::SetSessions(std::size_t sessions, std::vector<uid_t> uids)
{
    // The workers grow as the users' calls do: what the users' total leaves
    // of them stays the privileged peers'.
    m_pool.SetMax(m_limits.workers + m_limits.perSession.calls * sessions);
    m_descriptorRoom = RoomOfDescriptors();
    Post([this, sessions, uids = std::move(uids)]() {
        if (loop == nullptr) return;
        loop->sessions = sessions;
        loop->sessionsOfUid.clear();
        for (uid_t uid : uids) ++loop->sessionsOfUid[uid];
    });
}

ShareLimits LimitsFor(const Core& core, const LoopState& loop, uid_t uid)
{
    const RemotingLimits& limits = core.Limits();
    const RemotingLimits::PerSession& per = limits.perSession;
    const std::size_t all = loop.sessions;
    const auto own = loop.sessionsOfUid.find(uid);
    const std::size_t mine = own == loop.sessionsOfUid.end() ? 0 : own->second;
    ShareLimits share{};
    share.descriptorRoom = core.DescriptorRoom();
    share.connections = std::min(limits.connections + per.connections * all, share.descriptorRoom);
    // The privileged peers' reserve is kept out of the users' total whatever
    // the descriptors allow.
    const std::size_t reserve =
        limits.connections > limits.ordinaryConnections ? limits.connections - limits.ordinaryConnections : 0;
    share.ordinaryConnections = std::min(limits.ordinaryConnections + per.connections * all,
                                         share.connections > reserve ? share.connections - reserve : 0);
    share.ordinaryCalls = limits.ordinaryCalls + per.calls * all;
    share.connectionsPerUid = limits.connectionsPerUid + per.connections * mine;
    share.callsPerUid = limits.callsPerUid + per.calls * mine;
    return share;
}

void Core::TimerMain()
{
    ::pthread_setname_np(::pthread_self(), "remoting-timer");
    std::unique_lock lock(m_timerMutex);
    while (!m_timerStop) {
        if (m_nextDue == 0) {
            m_timerCv.wait(lock, [&] { return m_timerStop || m_nextDue != 0; });
            continue;
        }
        const std::uint64_t due = m_nextDue;
        const bool reached = m_clock.WaitUntil(due, lock, m_timerCv, [&] { return m_timerStop || m_nextDue != due; });
        if (!reached || m_timerStop || m_nextDue != due) continue;
        m_nextDue = 0;
        lock.unlock();
        Post([this] { SweepConnections(*this); });
        lock.lock();
    }
}

bool Core::IsPrivileged(const PeerCredentials& peer) const noexcept
{
    return peer.uid == 0 || peer.uid == m_euid;
}

namespace {

// The layer's kinds of lines about a peer; their "left out" lines go where the
// layer's lines go.
class RemotingLineKind final : public PeerLineKind {
public:
    explicit constexpr RemotingLineKind(const char* name) : m_name(name) {}
    std::string Name() const override { return m_name; }
    void SayLeftOut(const std::string& line) const noexcept override
    {
        try {
            RemotingLog(RemotingLogLevel::Warning, line);
        } catch (...) {
        }
    }

private:
    const char* m_name;
};

const PeerLineKind& KindOf(PeerLine kind)
{
    static constexpr RemotingLineKind kRefused("refusals"), kBadData("refused data"), kHeld("held calls"),
        kClosed("closed connections"), kLate("late answers"), kReceiving("held messages");
    switch (kind) {
    case PeerLine::Refused: return kRefused;
    case PeerLine::BadData: return kBadData;
    case PeerLine::Held: return kHeld;
    case PeerLine::Closed: return kClosed;
    case PeerLine::Late: return kLate;
    case PeerLine::Receiving: return kReceiving;
    }
    return kRefused;
}

} // namespace

void Core::PeerLog(RemotingLogLevel level, uid_t uid, PeerLine kind, const std::string& text)
{
    const std::shared_ptr<PeerLineLimiter> installed = InstalledPeerLineLimiter();
    PeerLineLimiter& lines = installed ? *installed : m_peerLines;
    if (lines.Admit(uid, KindOf(kind))) RemotingLog(level, text);
}

void PeerLog(const ConnShared& conn, PeerLine kind, RemotingLogLevel level, const std::string& text)
{
    conn.core->PeerLog(level, conn.peer.uid, kind, text);
}

LoopConn* Core::FindLoopConn(std::uint64_t id)
{
    if (loop == nullptr) return nullptr;
    auto it = loop->conns.find(id);
    return it == loop->conns.end() ? nullptr : it->second.get();
}

HRESULT Core::Invoke(const std::shared_ptr<ConnShared>& conn, std::uint64_t importId, CallFunction function)
{
    if (OnLoopThread()) return RPC_E_SERVERFAULT; // never on the loop: it would wait for itself
    if (!conn || conn->dead.load()) return RPC_E_DISCONNECTED;
    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard lock(m_pendingMutex);
        m_pending.insert(call);
    }
    const std::uint64_t callId = NewId();
    const auto ticks = static_cast<std::uint64_t>(CCallDeadline::Current().count()) * kTicksPerMillisecond;
    const std::uint64_t deadline = m_clock.Monotonic() + ticks;
    const std::uint64_t connId = conn->id;
    const bool posted = Post([this, connId, importId, callId, call, function = std::move(function)]() mutable {
        LoopConn* lc = FindLoopConn(connId);
        if (lc == nullptr) {
            CompleteCall(call, RPC_E_DISCONNECTED);
            return;
        }
        capnp::Capability::Client cap{nullptr};
        if (importId == 0) {
            cap = lc->bootstrap;
        } else {
            auto it = lc->imports.find(importId);
            if (it == lc->imports.end()) {
                CompleteCall(call, RPC_E_DISCONNECTED);
                return;
            }
            cap = it->second;
        }
        CallSite site(*this, *lc, cap, call);
        kj::Promise<HRESULT> sent = kj::evalNow([&] { return function(site); });
        function = nullptr;
        auto finish = [this, connId, callId]() {
            loop->tasks.add(kj::evalLater([this, connId, callId]() {
                if (LoopConn* c = FindLoopConn(connId)) {
                    c->calls.erase(callId);
                    TouchConn(*this, *c);
                }
            }));
        };
        kj::Promise<void> done = sent.then(
            [this, call, finish](HRESULT hr) {
                CompleteCall(call, hr);
                finish();
            },
            [this, call, finish](kj::Exception&& e) {
                CompleteCall(call, HResultFromException(e));
                finish();
            });
        lc->calls.emplace(callId, std::make_pair(done.eagerlyEvaluate(nullptr), call));
        TouchConn(*this, *lc);
        // A peer that reads nothing lets our calls pile up in its queue too.
        if (lc->shared->server) UpdateFlow(*this, *lc);
    });
    HRESULT hr = RPC_E_DISCONNECTED;
    if (posted) {
        // The caller's cancel (CCallCancel) wakes the wait.
        const std::stop_token cancel = CCallCancel::Current();
        bool cancelled = false;
        std::stop_callback onCancel(cancel, [&] {
            std::lock_guard wake(call->mutex);
            cancelled = true;
            call->cv.notify_all();
        });
        std::unique_lock lock(call->mutex);
        m_clock.WaitUntil(deadline, lock, call->cv, [&] { return call->done || cancelled; });
        if (call->done) {
            hr = call->hr;
        } else {
            call->done = true;
            // Read under the call's lock: the cancel's callback may still run.
            const bool byCancel = cancelled;
            hr = byCancel ? RPC_E_CALL_CANCELED : RPC_E_TIMEOUT;
            lock.unlock();
            if (!byCancel)
                plat::remote::PeerLog(*conn, PeerLine::Late, RemotingLogLevel::Warning,
                                      "A call to " + conn->Describe() + " passed its deadline of " +
                                          std::to_string(ticks / kTicksPerMillisecond) + " ms");
            // Dropping the call's promise sends the cancel; the callee's stop token is set.
            Post([this, connId, callId]() {
                if (LoopConn* c = FindLoopConn(connId)) {
                    c->calls.erase(callId);
                    TouchConn(*this, *c);
                }
            });
        }
    }
    std::lock_guard lock(m_pendingMutex);
    m_pending.erase(call);
    return hr;
}

// ---------------------------------------------------------------------------
// Connections

void Core::NoteConnectionOpened()
{
    std::lock_guard lock(m_connMutex);
    ++m_connections;
}

void Core::NoteConnectionClosed(ConnShared& conn)
{
    // Whoever watches the connection hears of its end, on workers: product code
    // never runs on the loop.
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard lock(conn.closeMutex);
        conn.closeTold = true;
        watchers.swap(conn.closeWatchers);
    }
    for (auto& watcher : watchers) PostWork(std::move(watcher));
    if (!conn.server) {
        // The next activation opens a new connection.
        std::lock_guard lock(clientMutex);
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (it->second.get() == &conn) {
                clients.erase(it);
                break;
            }
        }
    }
    {
        std::lock_guard lock(m_connMutex);
        --m_connections;
    }
    m_connChanged.notify_all();
}

std::size_t Core::ConnectionCount() const
{
    std::lock_guard lock(m_connMutex);
    return m_connections;
}

bool Core::AwaitNoConnections(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_connMutex);
    return m_connChanged.wait_for(lock, timeout, [&] { return m_connections == 0; });
}

std::string ConnShared::Describe() const
{
    return std::string(server ? "the client" : "the server") + " (uid " + std::to_string(peer.uid) + ", pid " +
           std::to_string(peer.pid) + ")";
}

namespace {

// What the messages the peer has not read yet hold here: each keeps at least
// the first segment the RPC system gives every message it builds, however little
// of it the message uses, so a flood of small answers counts for what it costs.
std::size_t UnreadOf(LoopConn& lc)
{
    if (!lc.network) return 0;
    constexpr std::size_t kLeast = capnp::SUGGESTED_FIRST_SEGMENT_WORDS * sizeof(capnp::word);
    return lc.network->getCurrentQueueSize() + lc.network->getCurrentQueueCount() * kLeast;
}

bool IsIdle(const LoopConn& lc)
{
    return lc.stubs == 0 && lc.imports.empty() && lc.calls.empty() && lc.shared->callsInFlight == 0;
}

std::uint64_t Ticks(std::chrono::seconds seconds)
{
    return static_cast<std::uint64_t>(seconds.count()) * kTicksPerSecond;
}

std::string Seconds(std::chrono::seconds seconds)
{
    return std::to_string(seconds.count()) + " s";
}

// After a write: a held connection, or one of a uid past its share, may read
// again once the network has taken the written message off its queue, which it
// does after this write's continuation; so the check runs when the loop is
// about to wait.
void AfterWrite(Core& core, std::uint64_t id)
{
    LoopConn* lc = core.FindLoopConn(id);
    if (lc == nullptr || !lc->shared->server) return;
    const bool reduced = lc->flowLimitWords != core.Limits().flowBytes / sizeof(capnp::word);
    if ((lc->overSince != 0 || reduced) && !lc->recheckPending) {
        lc->recheckPending = true;
        core.loop->tasks.add(kj::evalLast([&core, id]() {
            if (LoopConn* c = core.FindLoopConn(id)) {
                c->recheckPending = false;
                UpdateFlow(core, *c);
            }
        }));
    }
    if (lc->shared->privileged) return;
    auto it = core.loop->shares.find(lc->shared->peer.uid);
    if (it == core.loop->shares.end() || it->second.over == 0 || it->second.recheckPending) return;
    it->second.recheckPending = true;
    const uid_t uid = lc->shared->peer.uid;
    core.loop->tasks.add(kj::evalLast([&core, uid]() {
        auto share = core.loop->shares.find(uid);
        if (share == core.loop->shares.end()) return;
        share->second.recheckPending = false;
        const std::vector<LoopConn*> conns = share->second.conns;
        for (LoopConn* c : conns) {
            if (c->overSince != 0) UpdateFlow(core, *c);
        }
    }));
}

} // namespace

// A large message's words: an anonymous mapping, given back to the system
// when it goes, whatever the allocator keeps.
class MappedWords {
public:
    explicit MappedWords(std::size_t words)
    {
        void* mapped = ::mmap(nullptr, words * sizeof(capnp::word), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        m_words = kj::ArrayPtr<capnp::word>(static_cast<capnp::word*>(mapped), words);
    }
    ~MappedWords() { ::munmap(m_words.begin(), m_words.size() * sizeof(capnp::word)); }
    MappedWords(const MappedWords&) = delete;
    MappedWords& operator=(const MappedWords&) = delete;
    std::size_t Size() const noexcept { return m_words.size(); }
    kj::ArrayPtr<capnp::word> Words() const noexcept { return m_words; }

private:
    kj::ArrayPtr<capnp::word> m_words;
};

namespace {

// A message from this size on has its words in a mapping (MappedWords).
constexpr std::size_t kMapFrom = 128u << 10;

// A message's words, with its room in the budgets: on the heap for a small
// message; for a large one a mapping, the connection's spare when that served,
// else a new one. Once the message goes (on the loop), its mapping becomes the
// connection's spare, room and all, when the connection lives and has none
// and its room is the privileged peer's or no message waits for room; else
// it goes back to the system. (A connection of ours to an ordinary peer, whose
// messages take no room in the budgets, keeps none.)
class MessageSpace {
public:
    MessageSpace(Core& core, std::uint64_t conn, std::size_t words, Admission admitted)
        : m_core(core), m_conn(conn), m_words(words), m_room(kj::mv(admitted.reservation))
    {
        if (words * sizeof(capnp::word) < kMapFrom) {
            m_heap = kj::heapArray<capnp::word>(words);
        } else if (admitted.spare && admitted.spare->Size() >= words) {
            m_mapped = kj::mv(admitted.spare);
        } else {
            m_mapped = kj::heap<MappedWords>(words);
        }
    }
    ~MessageSpace()
    {
        LoopState* loop = m_core.loop;
        LoopConn* lc = m_mapped && loop != nullptr ? m_core.FindLoopConn(m_conn) : nullptr;
        if (lc == nullptr || lc->spare) return;
        const bool budgeted = m_room.get() != nullptr;
        if (budgeted ? !loop->receiveWaiters.empty() : !lc->shared->privileged) return;
        lc->spare = kj::mv(m_mapped);
        lc->spareRoom = kj::mv(m_room);
    }
    MessageSpace(const MessageSpace&) = delete;
    MessageSpace& operator=(const MessageSpace&) = delete;
    kj::ArrayPtr<capnp::word> Words() { return m_mapped ? m_mapped->Words().slice(0, m_words) : m_heap.asPtr(); }

private:
    Core& m_core;
    const std::uint64_t m_conn;
    const std::size_t m_words;
    kj::Own<Reservation> m_room;
    kj::Own<MappedWords> m_mapped;
    kj::Array<capnp::word> m_heap;
};

// A message this small is read at once and counts in no budget: a peer's calls
// and answers are, so a peer never waits on its own answer for room (what they
// hold is bounded by the calls a uid may have in progress).
constexpr std::size_t kAlwaysRead = 64u << 10;

// Bytes of the uid's messages being received.
std::size_t ReceivingOf(const LoopState& loop, uid_t uid)
{
    const auto share = loop.shares.find(uid);
    return share == loop.shares.end() ? 0 : share->second.receiving;
}

bool ReceivingFits(const Core& core, const LoopState& loop, uid_t uid, std::size_t bytes)
{
    const RemotingLimits& limits = core.Limits();
    return ReceivingOf(loop, uid) + bytes <= limits.receivingBytesPerUid &&
           loop.ordinaryReceiving + bytes <= limits.ordinaryReceivingBytes;
}

// The connection's spare memory goes back to the system, and its room with it.
void DropSpare(LoopConn& lc)
{
    lc.spare = nullptr;
    lc.spareRoom = nullptr;
}

// The spares that hold room in the budgets go: the uid's, or every one.
void DropSpares(Core& core, std::optional<uid_t> uid)
{
    for (auto& [id, lc] : core.loop->conns) {
        if (lc->spareRoom && (!uid || lc->shared->peer.uid == *uid)) DropSpare(*lc);
    }
}

// A message of the connection's peer starts its time to come whole.
void StartReceiving(Core& core, LoopConn& lc)
{
    lc.receivingSince = std::max<std::uint64_t>(core.GetClock().Monotonic(), 1);
    core.ArmTimer(lc.receivingSince + Ticks(core.Limits().messageClose));
}

// Lets in the waiting messages that fit now, in the order they came.
void GrantWaiting(Core& core)
{
    LoopState* loop = core.loop;
    if (loop == nullptr) return;
    for (auto it = loop->receiveWaiters.begin(); it != loop->receiveWaiters.end();) {
        LoopConn* lc = core.FindLoopConn(*it);
        if (lc == nullptr || !lc->receiveGrant) {
            it = loop->receiveWaiters.erase(it);
            continue;
        }
        if (!ReceivingFits(core, *loop, lc->shared->peer.uid, lc->waitingFor)) {
            ++it;
            continue;
        }
        it = loop->receiveWaiters.erase(it);
        auto reservation = kj::heap<Reservation>(core, lc->shared->peer.uid, lc->waitingFor);
        lc->waitingFor = 0;
        // Its time to come whole starts now: the wait was ours.
        StartReceiving(core, *lc);
        kj::Own<kj::PromiseFulfiller<Admission>> grant = kj::mv(lc->receiveGrant);
        grant->fulfill(Admission{kj::mv(reservation), kj::Own<MappedWords>()});
    }
}

} // namespace

Reservation::Reservation(Core& core, uid_t uid, std::size_t bytes) : m_core(core), m_uid(uid), m_bytes(bytes)
{
    LoopState& loop = *core.loop;
    loop.shares[uid].receiving += bytes;
    loop.ordinaryReceiving += bytes;
}

Reservation::~Reservation()
{
    LoopState* loop = m_core.loop;
    if (loop == nullptr) return;
    loop->ordinaryReceiving -= m_bytes;
    if (auto share = loop->shares.find(m_uid); share != loop->shares.end()) {
        share->second.receiving -= m_bytes;
        if (share->second.Unused()) loop->shares.erase(share);
    }
    if (!loop->receiveWaiters.empty()) {
        Core* core = &m_core;
        loop->tasks.add(kj::evalLater([core]() { GrantWaiting(*core); }));
    }
}

// The messages of a connection as the loop reads and writes them. Its end is
// taken from the reads (EOF, an error, a message that cannot be read), since
// the RPC system keeps a connection whose peer is gone as long as any
// capability of it lives. A served connection past its flow limit has its next
// message read only once it is within the limit again. A message of an
// ordinary peer is read once its size fits in its uid's budget and the
// ordinary peers' (Reservation), and must come whole in its time.
class ConnStream final : public capnp::MessageStream {
public:
    ConnStream(Core& core, std::uint64_t id, kj::AsyncIoStream& socket, kj::Own<kj::PromiseFulfiller<void>> ended)
        : m_core(core), m_id(id), m_socket(socket), m_inner(socket), m_ended(kj::mv(ended))
    {
    }

    // The connection's peer sends no descriptors: fdSpace stays unused.
    kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                       capnp::ReaderOptions options,
                                                                       kj::ArrayPtr<capnp::word> scratchSpace) override
    {
        KJ_IF_MAYBE (held, Hold()) {
            return held->then([this, fdSpace, options, scratchSpace]() { return tryReadMessage(fdSpace, options, scratchSpace); });
        }
        return ReadMessage(options)
            .then(
                [this](kj::Maybe<capnp::MessageReaderAndFds>&& message) -> kj::Maybe<capnp::MessageReaderAndFds> {
                    KJ_IF_MAYBE (m, message) {
                        if (!Count(*m->reader)) return nullptr;
                    } else {
                        End(nullptr);
                    }
                    return kj::mv(message);
                },
                [this](kj::Exception&& e) -> kj::Maybe<capnp::MessageReaderAndFds> {
                    End(&e);
                    kj::throwFatalException(kj::mv(e));
                });
    }
    kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                   kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override
    {
        NoteAbort(segments);
        return Written(m_inner.writeMessage(fds, segments));
    }
    kj::Promise<void> writeMessages(kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override
    {
        return Written(m_inner.writeMessages(messages));
    }
    kj::Maybe<int> getSendBufferSize() override { return m_inner.getSendBufferSize(); }
    kj::Promise<void> end() override { return m_inner.end(); }

    // What the peer sent that could not be read, when that ended the reads.
    const std::string& EndReason() const noexcept { return m_endReason; }

private:
    // A message as it comes: its segment table, then its words, read once
    // there is room for them.
    struct Incoming {
        std::uint32_t first[2] = {0, 0};
        kj::Array<std::uint32_t> sizes;
        std::size_t words = 0;
        kj::Own<MessageSpace> space;
    };

    kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> ReadMessage(capnp::ReaderOptions options)
    {
        auto incoming = kj::heap<Incoming>();
        Incoming& in = *incoming;
        auto* first = reinterpret_cast<kj::byte*>(in.first);
        return m_socket.tryRead(first, 1, sizeof in.first)
            .then([this, &in, first, options](std::size_t got) -> kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> {
                if (got == 0) return kj::Maybe<capnp::MessageReaderAndFds>(nullptr);
                Begin();
                kj::Promise<void> header = got < sizeof in.first ? m_socket.read(first + got, sizeof in.first - got)
                                                                 : kj::Promise<void>(kj::READY_NOW);
                return header.then([this, &in, options]() { return ReadTable(in, options.traversalLimitInWords); })
                    .then([this, &in]() { return Admit(in); })
                    .then([this, &in](Admission admitted) {
                        in.space = kj::heap<MessageSpace>(m_core, m_id, in.words, kj::mv(admitted));
                        kj::ArrayPtr<capnp::word> words = in.space->Words();
                        return m_socket.read(words.begin(), words.size() * sizeof(capnp::word));
                    })
                    .then([this, &in, options]() -> kj::Maybe<capnp::MessageReaderAndFds> { return Whole(in, options); });
            })
            .attach(kj::mv(incoming));
    }
    // The rest of the segment table, and the message's size against the limit.
    kj::Promise<void> ReadTable(Incoming& in, std::uint64_t limit)
    {
        const std::uint32_t segments = in.first[0] + 1;
        if (segments == 0 || segments > 512) {
            return KJ_EXCEPTION(FAILED, "Message has too many segments.");
        }
        in.sizes = kj::heapArray<std::uint32_t>(segments & ~1u);
        if (in.sizes.size() == 0) return Sized(in, limit);
        return m_socket.read(in.sizes.begin(), in.sizes.size() * sizeof(std::uint32_t)).then([&in, limit]() {
            return Sized(in, limit);
        });
    }
    static kj::Promise<void> Sized(Incoming& in, std::uint64_t limit)
    {
        std::uint64_t words = in.first[1];
        const std::uint32_t segments = in.first[0] + 1;
        for (std::uint32_t i = 0; i + 1 < segments; ++i) words += in.sizes[i];
        if (words > limit) {
            return KJ_EXCEPTION(FAILED, "Message is too large.");
        }
        in.words = static_cast<std::size_t>(words);
        return kj::READY_NOW;
    }
    // Room for the message's words in its peer's budgets: at once, or once
    // other messages went. A privileged peer's (and a server's) take none. A
    // large message the connection's spare memory holds takes that, with the
    // room it keeps; past the budgets, the users' spares go first, its own
    // uid's before the others'.
    kj::Promise<Admission> Admit(Incoming& in)
    {
        LoopConn* lc = m_core.FindLoopConn(m_id);
        const std::size_t bytes = in.words * sizeof(capnp::word);
        if (lc == nullptr || bytes <= kAlwaysRead) return Admission{};
        if (bytes >= kMapFrom && lc->spare) {
            if (lc->spare->Size() >= in.words) return Admission{kj::mv(lc->spareRoom), kj::mv(lc->spare)};
            DropSpare(*lc);
        }
        if (!lc->shared->server || lc->shared->privileged) return Admission{};
        LoopState& loop = *m_core.loop;
        const uid_t uid = lc->shared->peer.uid;
        for (const bool everyUid : {false, true}) {
            if (ReceivingFits(m_core, loop, uid, bytes)) return Admission{kj::heap<Reservation>(m_core, uid, bytes), kj::Own<MappedWords>()};
            DropSpares(m_core, everyUid ? std::optional<uid_t>() : std::optional<uid_t>(uid));
        }
        if (ReceivingFits(m_core, loop, uid, bytes)) return Admission{kj::heap<Reservation>(m_core, uid, bytes), kj::Own<MappedWords>()};
        const std::size_t own = ReceivingOf(loop, uid);
        // Held for the users' total only, the peer did nothing wrong.
        const bool ownFault = own + bytes > m_core.Limits().receivingBytesPerUid;
        PeerLog(*lc->shared, PeerLine::Receiving, ownFault ? RemotingLogLevel::Warning : RemotingLogLevel::Info,
                "Holding a message of " + std::to_string(bytes) + " bytes from " + lc->shared->Describe() + ": " +
                    std::to_string(own) + " bytes of its uid's messages and " + std::to_string(loop.ordinaryReceiving) +
                    " of users' are being received");
        lc->receivingSince = 0;
        lc->waitingFor = bytes;
        auto paf = kj::newPromiseAndFulfiller<Admission>();
        lc->receiveGrant = kj::mv(paf.fulfiller);
        loop.receiveWaiters.push_back(m_id);
        return kj::mv(paf.promise);
    }
    capnp::MessageReaderAndFds Whole(Incoming& in, const capnp::ReaderOptions& options)
    {
        const std::uint32_t segments = in.first[0] + 1;
        auto pieces = kj::heapArray<kj::ArrayPtr<const capnp::word>>(segments);
        const kj::ArrayPtr<capnp::word> words = in.space->Words();
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < segments; ++i) {
            const std::size_t size = i == 0 ? in.first[1] : in.sizes[i - 1];
            pieces[i] = kj::ArrayPtr<const capnp::word>(words.begin() + at, size);
            at += size;
        }
        if (LoopConn* lc = m_core.FindLoopConn(m_id)) lc->receivingSince = 0;
        kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> table = pieces;
        kj::Own<capnp::MessageReader> reader = kj::heap<capnp::SegmentArrayMessageReader>(table, options)
                                                   .attach(kj::mv(pieces), kj::mv(in.space));
        return capnp::MessageReaderAndFds{kj::mv(reader), nullptr};
    }
    // The message's first byte came: it has its time to come whole.
    void Begin()
    {
        LoopConn* lc = m_core.FindLoopConn(m_id);
        if (lc == nullptr || !lc->shared->server) return;
        StartReceiving(m_core, *lc);
    }
    kj::Maybe<kj::Promise<void>> Hold()
    {
        LoopConn* lc = m_core.FindLoopConn(m_id);
        if (lc == nullptr || !lc->shared->server || !UpdateFlow(m_core, *lc)) return nullptr;
        auto paf = kj::newPromiseAndFulfiller<void>();
        lc->heldRead = kj::mv(paf.fulfiller);
        return kj::mv(paf.promise);
    }
    // The RPC system ends a connection whose peer broke the protocol with an
    // Abort that says why: kept as the reason the connection closed. (It sends
    // one for a peer that simply went, too: that is no reason.)
    void NoteAbort(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments)
    {
        if (!m_endReason.empty()) return;
        [[maybe_unused]] const kj::Maybe<kj::Exception> unreadable = kj::runCatchingExceptions([&]() {
            capnp::SegmentArrayMessageReader reader(segments);
            auto message = reader.getRoot<capnp::rpc::Message>();
            if (!message.isAbort()) return;
            auto abort = message.getAbort();
            if (abort.getType() == capnp::rpc::Exception::Type::DISCONNECTED) return;
            m_endReason = std::string("it broke the protocol (") + abort.getReason().cStr() + ")";
        });
    }
    // Counts the calls the peer of a served connection leaves unfinished, each of
    // which keeps its answer here until it is; false (the reads end) past the limit.
    bool Count(capnp::MessageReader& reader)
    {
        LoopConn* lc = m_core.FindLoopConn(m_id);
        if (lc == nullptr || !lc->shared->server) return true;
        KJ_IF_MAYBE (e, kj::runCatchingExceptions([&]() {
                         switch (reader.getRoot<capnp::rpc::Message>().which()) {
                         case capnp::rpc::Message::CALL:
                         case capnp::rpc::Message::BOOTSTRAP: ++lc->unfinished; break;
                         case capnp::rpc::Message::FINISH:
                             if (lc->unfinished > 0) --lc->unfinished;
                             break;
                         default: break;
                         }
                     })) {
            return true; // the RPC system refuses what it cannot read
        }
        if (lc->unfinished <= m_core.Limits().unfinishedCalls) return true;
        m_endReason = "it left " + std::to_string(lc->unfinished) + " of its calls unfinished";
        End(nullptr);
        return false;
    }
    kj::Promise<void> Written(kj::Promise<void> write)
    {
        return write.then([core = &m_core, id = m_id]() { AfterWrite(*core, id); });
    }
    void End(const kj::Exception* e)
    {
        if (e != nullptr && e->getType() != kj::Exception::Type::DISCONNECTED && m_endReason.empty()) {
            m_endReason = std::string("it sent a message that cannot be read (") + e->getDescription().cStr() + ")";
        }
        if (m_ended->isWaiting()) m_ended->fulfill();
    }

    Core& m_core;
    const std::uint64_t m_id;
    kj::AsyncIoStream& m_socket;
    capnp::AsyncIoMessageStream m_inner;
    kj::Own<kj::PromiseFulfiller<void>> m_ended;
    std::string m_endReason;
};

namespace {

bool PeerOf(int fd, PeerCredentials& peer)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;
    return true;
}

// The bootstrap of a server connection: makes objects of served classes.
class CActivator final : public wire::Activator::Server {
public:
    CActivator(Core& core, std::shared_ptr<ConnShared> conn) : m_core(core), m_conn(std::move(conn)) {}

    kj::Promise<void> activate(ActivateContext context) override
    {
        context.allowCancellation();
        auto params = context.getParams();
        CLSID clsid{};
        IID iid{};
        if (!ReadGuid(params.getClsid(), clsid) || !ReadGuid(params.getIid(), iid) ||
            (iid != IID_IUnknown && FindRemoteInterface(iid) == nullptr)) {
            PeerLog(*m_conn, PeerLine::BadData, RemotingLogLevel::Warning,
                    "Refused an activation with a bad class or interface id from " + m_conn->Describe());
            NoteReply(m_core, *m_conn);
            context.getResults().setHr(RPC_E_INVALID_DATA);
            return kj::READY_NOW;
        }
        Core* core = &m_core;
        return Dispatch<ActivateContext>(
            m_core, m_conn, context, [core, clsid, iid]() -> Filler<ActivateContext> {
                CComPtr<IClassFactory> factory = core->FindServedClass(clsid);
                HRESULT hr = REGDB_E_CLASSNOTREG;
                auto ref = std::make_shared<OutRef>();
                if (factory) {
                    CComPtr<IUnknown> object;
                    hr = factory->CreateInstance(nullptr, iid, object.ReceiveVoid());
                    if (SUCCEEDED(hr)) hr = PrepareOutRef(*core, object.Get(), *ref);
                }
                return [hr, ref](wire::Activator::ActivateResults::Builder results, Core& c, LoopConn& lc) {
                    results.setHr(hr);
                    if (SUCCEEDED(hr)) WriteObjRef(c, lc, *ref, results.initRef());
                };
            });
    }

private:
    Core& m_core;
    std::shared_ptr<ConnShared> m_conn;
};

// A connection of a served socket: a privileged peer's let in while the
// descriptors have room for it (the users' total leaves it its reserve), an
// ordinary peer's while the runtime, its uid and the ordinary peers together
// have room for it.
void AdoptServerSocket(Core& core, int fd)
{
    LoopState& loop = *core.loop;
    PeerCredentials peer;
    if (!PeerOf(fd, peer)) {
        ::close(fd);
        return;
    }
    const bool privileged = core.IsPrivileged(peer);
    const ShareLimits limits = LimitsFor(core, loop, peer.uid);
    std::string refusal;
    if (loop.serverConnections >= (privileged ? limits.descriptorRoom : limits.connections)) {
        refusal = std::to_string(loop.serverConnections) + " connections are open";
    } else if (!privileged) {
        auto it = loop.shares.find(peer.uid);
        const std::size_t own = it == loop.shares.end() ? 0 : it->second.connections;
        if (own >= limits.connectionsPerUid) {
            refusal = "its uid has " + std::to_string(own) + " connections open";
        } else if (loop.ordinaryConnections >= limits.ordinaryConnections) {
            refusal = std::to_string(loop.ordinaryConnections) + " connections of users are open";
        }
    }
    if (!refusal.empty()) {
        core.PeerLog(RemotingLogLevel::Warning, peer.uid, PeerLine::Refused,
                     "Refused a connection of uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) +
                         ": " + refusal);
        ::close(fd);
        return;
    }
    auto conn = std::make_shared<ConnShared>(core.shared_from_this(), core.NewId(), peer, true, privileged);
    core.NoteConnectionOpened();
    OpenLoopConn(core, conn, fd);
}

} // namespace

Listener::Listener(Core& core, int fd)
    : core(core), fd(fd), observer(core.loop->io.unixEventPort, fd, kj::UnixEventPort::FdObserver::OBSERVE_READ)
{
    accepting = Accept().eagerlyEvaluate([](kj::Exception&& e) {
        RemotingLog(RemotingLogLevel::Error, std::string("A listener failed: ") + e.getDescription().cStr());
    });
}

Listener::~Listener()
{
    accepting = nullptr;
}

kj::Promise<void> Listener::Accept()
{
    return observer.whenBecomesReadable().then([this]() {
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    RemotingLog(RemotingLogLevel::Error, std::string("accept failed: ") + std::strerror(errno));
                }
                break;
            }
            AdoptServerSocket(core, c);
        }
        return Accept();
    });
}

void LoopState::taskFailed(kj::Exception&& exception)
{
    RemotingLog(RemotingLogLevel::Error, std::string("A task of the loop failed: ") + exception.getDescription().cStr());
}

LoopConn* FindLoopConnOf(Core& core, std::uint64_t id)
{
    return core.FindLoopConn(id);
}

void OpenLoopConn(Core& core, const std::shared_ptr<ConnShared>& conn, int fd)
{
    LoopState& loop = *core.loop;
    auto lc = kj::heap<LoopConn>();
    lc->shared = conn;
    auto ended = kj::newPromiseAndFulfiller<void>();
    lc->socket = loop.io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                                                kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                                                                kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    lc->stream = kj::heap<ConnStream>(core, conn->id, *lc->socket, kj::mv(ended.fulfiller));
    capnp::ReaderOptions options;
    options.traversalLimitInWords = core.Limits().messageBytes / sizeof(capnp::word);
    options.nestingLimit = core.Limits().nesting;
    lc->network = kj::heap<capnp::TwoPartyVatNetwork>(
        *lc->stream, conn->server ? capnp::rpc::twoparty::Side::SERVER : capnp::rpc::twoparty::Side::CLIENT, options);
    if (conn->server) {
        lc->rpc = kj::heap(capnp::makeRpcServer(*lc->network, capnp::Capability::Client(kj::heap<CActivator>(core, conn))));
        ++loop.serverConnections;
        if (!conn->privileged) {
            UidShare& share = loop.shares[conn->peer.uid];
            ++share.connections;
            share.conns.push_back(lc.get());
            ++loop.ordinaryConnections;
        }
    } else {
        lc->rpc = kj::heap(capnp::makeRpcClient(*lc->network));
        capnp::MallocMessageBuilder message(8);
        auto vat = message.initRoot<capnp::rpc::twoparty::VatId>();
        vat.setSide(capnp::rpc::twoparty::Side::SERVER);
        lc->bootstrap = lc->rpc->bootstrap(vat);
    }
    lc->flowLimitWords = core.Limits().flowBytes / sizeof(capnp::word);
    lc->rpc->setFlowLimit(lc->flowLimitWords);
    const std::uint64_t id = conn->id;
    Core* c = &core;
    auto closeLater = [c, id]() {
        if (c->loop) c->loop->tasks.add(kj::evalLater([c, id]() { CloseLoopConn(*c, id); }));
    };
    lc->watch = ended.promise.exclusiveJoin(lc->network->onDisconnect())
                    .then([closeLater]() { closeLater(); }, [closeLater](kj::Exception&&) { closeLater(); })
                    .eagerlyEvaluate(nullptr);
    LoopConn& opened = *lc;
    loop.conns.emplace(id, kj::mv(lc));
    TouchConn(core, opened);
}

void CloseLoopConn(Core& core, std::uint64_t id, const std::string& reason, RemotingLogLevel level)
{
    LoopState& loop = *core.loop;
    auto it = loop.conns.find(id);
    if (it == loop.conns.end()) return;
    kj::Own<LoopConn> lc = kj::mv(it->second);
    loop.conns.erase(it);
    lc->shared->dead.store(true);
    std::vector<LoopConn*> sameUid;
    if (lc->shared->server) {
        --loop.serverConnections;
        auto share = loop.shares.find(lc->shared->peer.uid);
        if (!lc->shared->privileged && share != loop.shares.end()) {
            auto& conns = share->second.conns;
            conns.erase(std::remove(conns.begin(), conns.end(), lc.get()), conns.end());
            --share->second.connections;
            --loop.ordinaryConnections;
            if (lc->overSince != 0 && share->second.over > 0) --share->second.over;
            sameUid = conns;
            if (share->second.Unused()) loop.shares.erase(share);
        }
    }
    for (auto& [callId, call] : lc->calls) core.CompleteCall(call.second, RPC_E_DISCONNECTED);
    const std::string why = !reason.empty() ? reason : lc->stream ? lc->stream->EndReason() : std::string();
    if (why.empty()) {
        PeerLog(*lc->shared, PeerLine::Closed, RemotingLogLevel::Info, "The connection with " + lc->shared->Describe() + " closed");
    } else {
        PeerLog(*lc->shared, PeerLine::Closed, reason.empty() ? RemotingLogLevel::Warning : level,
                "Closed the connection with " + lc->shared->Describe() + ": " + why);
    }
    std::shared_ptr<ConnShared> shared = lc->shared;
    lc = nullptr; // the RPC system goes: its stubs release their objects on workers
    core.NoteConnectionClosed(*shared);
    // Its unread replies no longer count against its uid's share.
    for (LoopConn* other : sameUid) {
        if (other->overSince != 0) UpdateFlow(core, *other);
    }
}

void TouchConn(Core& core, LoopConn& lc)
{
    lc.lastActivity = core.GetClock().Monotonic();
    if (lc.shared->server && IsIdle(lc)) core.ArmTimer(lc.lastActivity + Ticks(core.Limits().idleClose));
}

bool UpdateFlow(Core& core, LoopConn& lc)
{
    const RemotingLimits& limits = core.Limits();
    const std::size_t unread = UnreadOf(lc);
    // The replies the peer has not read take their room from the calls it may
    // have served at once: the RPC system stops reading past its own limit.
    const std::size_t words = std::max<std::size_t>((unread < limits.flowBytes ? limits.flowBytes - unread : 0) / sizeof(capnp::word), 1);
    if (words != lc.flowLimitWords && lc.rpc) {
        lc.flowLimitWords = words;
        lc.rpc->setFlowLimit(words);
    }
    // Once held, a connection reads again when its replies have drained to half
    // the limit, not at the first one the peer takes.
    const std::size_t resume = lc.overSince != 0 ? 2 : 1;
    bool over = unread > limits.flowBytes / resume;
    UidShare* share = nullptr;
    std::size_t uidUnread = 0;
    if (!lc.shared->privileged) {
        auto it = core.loop->shares.find(lc.shared->peer.uid);
        if (it != core.loop->shares.end()) {
            share = &it->second;
            for (LoopConn* c : share->conns) uidUnread += UnreadOf(*c);
            over = over || uidUnread > limits.unreadBytesPerUid / resume;
        }
    }
    if (over && lc.overSince == 0) {
        lc.overSince = std::max<std::uint64_t>(core.GetClock().Monotonic(), 1);
        if (share != nullptr) ++share->over;
        core.ArmTimer(lc.overSince + Ticks(limits.heldClose));
        std::string text = "Holding the calls of " + lc.shared->Describe() + ": " + std::to_string(unread) +
                           " bytes of its replies are unread";
        if (share != nullptr) text += ", " + std::to_string(uidUnread) + " of its uid's";
        PeerLog(*lc.shared, PeerLine::Held, RemotingLogLevel::Warning, text);
    } else if (!over && lc.overSince != 0) {
        lc.overSince = 0;
        if (share != nullptr && share->over > 0) --share->over;
        if (lc.heldRead) {
            kj::Own<kj::PromiseFulfiller<void>> held = kj::mv(lc.heldRead);
            held->fulfill();
        }
    }
    return over;
}

void NoteReply(Core& core, const ConnShared& conn)
{
    if (!conn.server || core.loop == nullptr) return;
    if (LoopConn* lc = core.FindLoopConn(conn.id)) UpdateFlow(core, *lc);
}

void SweepConnections(Core& core)
{
    if (core.loop == nullptr) return;
    const RemotingLimits& limits = core.Limits();
    const std::uint64_t now = core.GetClock().Monotonic();
    struct Closing {
        std::uint64_t id;
        std::string reason;
        RemotingLogLevel level;
    };
    std::vector<Closing> closing;
    std::uint64_t next = 0;
    auto later = [&next](std::uint64_t due) {
        if (next == 0 || due < next) next = due;
    };
    for (auto& [id, owned] : core.loop->conns) {
        LoopConn& lc = *owned;
        if (!lc.shared->server) continue;
        if (lc.receivingSince != 0) {
            const std::uint64_t due = lc.receivingSince + Ticks(limits.messageClose);
            if (now >= due) {
                closing.push_back({id, "its message did not come whole within " + Seconds(limits.messageClose),
                                   RemotingLogLevel::Warning});
                continue;
            }
            later(due);
        }
        if (lc.overSince != 0 && UpdateFlow(core, lc)) {
            const std::uint64_t due = lc.overSince + Ticks(limits.heldClose);
            // One held only by the rest of its uid waits for those to go.
            if (now >= due && UnreadOf(lc) > 0) {
                closing.push_back({id, "its replies stayed unread past " + Seconds(limits.heldClose),
                                   RemotingLogLevel::Warning});
            } else if (now < due) {
                later(due);
            }
            continue;
        }
        if (IsIdle(lc)) {
            const std::uint64_t due = lc.lastActivity + Ticks(limits.idleClose);
            if (now >= due) {
                // A program that keeps its connection between its calls, as a
                // status window does, did nothing wrong.
                closing.push_back({id, "it held no object and made no call for " + Seconds(limits.idleClose),
                                   RemotingLogLevel::Info});
            } else {
                later(due);
            }
        }
    }
    for (const Closing& c : closing) CloseLoopConn(core, c.id, c.reason, c.level);
    if (next != 0) core.ArmTimer(next);
}

namespace {

// A call's worker returned: its place in the limits is free again.
void ReleaseCall(Core& core, ConnShared& conn)
{
    LoopState& loop = *core.loop;
    --conn.callsInFlight;
    if (!conn.privileged) {
        --loop.ordinaryCalls;
        auto share = loop.shares.find(conn.peer.uid);
        if (share != loop.shares.end()) {
            --share->second.calls;
            if (share->second.Unused()) loop.shares.erase(share);
        }
    }
    if (LoopConn* lc = core.FindLoopConn(conn.id)) TouchConn(core, *lc);
}

} // namespace

kj::Promise<void> StartDispatch(Core& core, const std::shared_ptr<ConnShared>& conn,
                                std::shared_ptr<DispatchState> state, std::function<void(DispatchState&)> run,
                                bool& refused)
{
    LoopState& loop = *core.loop;
    const ShareLimits limits = LimitsFor(core, loop, conn->peer.uid);
    UidShare* share = nullptr;
    std::string refusal;
    if (conn->callsInFlight >= core.Limits().callsPerConnection) {
        refusal = std::to_string(conn->callsInFlight) + " of its calls are running";
    } else if (!conn->privileged) {
        share = &loop.shares[conn->peer.uid];
        if (share->calls >= limits.callsPerUid) {
            refusal = std::to_string(share->calls) + " calls of its uid are running";
        } else if (loop.ordinaryCalls >= limits.ordinaryCalls) {
            refusal = std::to_string(loop.ordinaryCalls) + " calls of users are running";
        }
    }
    if (!refusal.empty()) {
        PeerLog(*conn, PeerLine::Refused, RemotingLogLevel::Warning, "Refused a call of " + conn->Describe() + ": " + refusal);
        refused = true;
        return kj::READY_NOW;
    }
    // Counted until the worker returns, not until the caller gives up: a
    // cancelled call's worker is busy all the same.
    ++conn->callsInFlight;
    if (share != nullptr) {
        ++share->calls;
        ++loop.ordinaryCalls;
    }
    if (LoopConn* lc = core.FindLoopConn(conn->id)) TouchConn(core, *lc);
    const std::uint64_t id = core.NewId();
    auto paf = kj::newPromiseAndFulfiller<void>();
    loop.dispatches.emplace(id, kj::mv(paf.fulfiller));
    RemoteCallContext context;
    context.uid = conn->peer.uid;
    context.gid = conn->peer.gid;
    context.pid = conn->peer.pid;
    context.connection = conn->id;
    context.stop = state->stop.get_token();
    context.serverUid = core.ServerUid();
    std::weak_ptr<Core> weak = core.weak_from_this();
    core.PostWork([weak, id, conn, state, run = std::move(run), context]() {
        SetCurrentCallContext(&context, &conn);
        run(*state);
        SetCurrentCallContext(nullptr);
        if (std::shared_ptr<Core> c = weak.lock()) {
            Core* raw = c.get();
            c->Post([raw, id, conn]() {
                if (raw->loop == nullptr) return;
                ReleaseCall(*raw, *conn);
                auto it = raw->loop->dispatches.find(id);
                if (it == raw->loop->dispatches.end()) return;
                kj::Own<kj::PromiseFulfiller<void>> fulfiller = kj::mv(it->second);
                raw->loop->dispatches.erase(it);
                fulfiller->fulfill();
            });
        }
    });
    Core* c = &core;
    return paf.promise.attach(kj::defer([c, id, state]() {
        if (c->loop) c->loop->dispatches.erase(id);
        state->stop.request_stop();
    }));
}

std::shared_ptr<ConnShared> Core::AddConnection(int fd, bool server, const std::string&)
{
    PeerCredentials peer;
    if (!PeerOf(fd, peer)) {
        ::close(fd);
        return nullptr;
    }
    auto conn = std::make_shared<ConnShared>(shared_from_this(), NewId(), peer, server, IsPrivileged(peer));
    NoteConnectionOpened();
    if (!Post([this, conn, fd]() { OpenLoopConn(*this, conn, fd); })) {
        ::close(fd);
        conn->dead.store(true);
        NoteConnectionClosed(*conn);
    }
    return conn;
}

void Core::ServeSocket(int fd)
{
    if (!Post([this, fd]() { AdoptServerSocket(*this, fd); })) {
        ::close(fd);
    }
}

CComPtr<IClassFactory> Core::FindServedClass(REFCLSID clsid)
{
    std::lock_guard lock(classMutex);
    for (const ServedClass& c : classes) {
        if (c.clsid == clsid && !c.suspended) return c.factory;
    }
    return nullptr;
}

HRESULT Core::StartListening(const std::string& appId, int fd)
{
    if (!Post([this, appId, fd]() {
            if (loop->listeners.count(appId) != 0) {
                ::close(fd);
                return;
            }
            loop->listeners.emplace(appId, kj::heap<Listener>(*this, fd));
        })) {
        ::close(fd);
        return RPC_E_DISCONNECTED;
    }
    return S_OK;
}

void Core::StopListening(const std::string& appId)
{
    Post([this, appId]() { loop->listeners.erase(appId); });
}

} // namespace plat::remote
