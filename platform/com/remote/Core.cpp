#include "platform/com/remote/Core.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <capnp/message.h>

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

Core::Core(IClock& clock, RemotingLimits limits)
    : m_clock(clock), m_limits(limits), m_euid(::geteuid()), m_pool(limits.workers)
{
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Core::~Core()
{
    if (m_eventFd >= 0) ::close(m_eventFd);
}

void Core::Start()
{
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
    kj::AsyncIoContext io = kj::setupAsyncIo();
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

void Core::CompleteCall(const std::shared_ptr<PendingCall>& call, HRESULT hr)
{
    {
        std::lock_guard lock(call->mutex);
        if (call->done) return;
        call->done = true;
        call->hr = hr;
    }
    call->cv.notify_all();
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
        CallSite site(*this, *lc, cap);
        kj::Promise<HRESULT> sent = kj::evalNow([&] { return function(site); });
        function = nullptr;
        auto finish = [this, connId, callId]() {
            loop->tasks.add(kj::evalLater([this, connId, callId]() {
                if (LoopConn* c = FindLoopConn(connId)) c->calls.erase(callId);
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
    });
    HRESULT hr = RPC_E_DISCONNECTED;
    if (posted) {
        std::unique_lock lock(call->mutex);
        m_clock.WaitUntil(deadline, lock, call->cv, [&] { return call->done; });
        if (call->done) {
            hr = call->hr;
        } else {
            call->done = true;
            hr = RPC_E_TIMEOUT;
            lock.unlock();
            RemotingLog(RemotingLogLevel::Warning, "A call to " + conn->Describe() + " passed its deadline of " +
                                                       std::to_string(ticks / kTicksPerMillisecond) + " ms");
            // Dropping the call's promise sends the cancel; the callee's stop token is set.
            Post([this, connId, callId]() {
                if (LoopConn* c = FindLoopConn(connId)) c->calls.erase(callId);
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

void Core::NoteConnectionClosed(const ConnShared& conn)
{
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

// The socket of a connection, watched for its end: the RPC system keeps a
// connection whose peer is gone as long as any capability of it lives, so the
// end is taken from the reads (EOF or an error) and the connection closed then.
class WatchedStream final : public kj::AsyncIoStream {
public:
    WatchedStream(kj::Own<kj::AsyncIoStream> inner, kj::Own<kj::PromiseFulfiller<void>> ended)
        : m_inner(kj::mv(inner)), m_ended(kj::mv(ended))
    {
    }
    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override
    {
        return m_inner->tryRead(buffer, minBytes, maxBytes)
            .then(
                [this, minBytes](size_t n) {
                    if (n < minBytes) End();
                    return n;
                },
                [this](kj::Exception&& e) -> size_t {
                    End();
                    kj::throwFatalException(kj::mv(e));
                });
    }
    kj::Promise<void> write(const void* buffer, size_t size) override { return m_inner->write(buffer, size); }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override
    {
        return m_inner->write(pieces);
    }
    kj::Promise<void> whenWriteDisconnected() override { return m_inner->whenWriteDisconnected(); }
    void shutdownWrite() override { m_inner->shutdownWrite(); }
    void abortRead() override { m_inner->abortRead(); }

private:
    void End()
    {
        if (m_ended->isWaiting()) m_ended->fulfill();
    }

    kj::Own<kj::AsyncIoStream> m_inner;
    kj::Own<kj::PromiseFulfiller<void>> m_ended;
};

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
            RemotingLog(RemotingLogLevel::Warning,
                        "Refused an activation with a bad class or interface id from " + m_conn->Describe());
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

void AdoptServerSocket(Core& core, int fd)
{
    LoopState& loop = *core.loop;
    if (loop.serverConnections >= core.Limits().connections) {
        if (!loop.connectionLimitLogged) {
            loop.connectionLimitLogged = true;
            RemotingLog(RemotingLogLevel::Warning, "Refused a connection: " + std::to_string(loop.serverConnections) +
                                                       " are open already (logged once)");
        }
        ::close(fd);
        return;
    }
    PeerCredentials peer;
    if (!PeerOf(fd, peer)) {
        ::close(fd);
        return;
    }
    auto conn = std::make_shared<ConnShared>(core.shared_from_this(), core.NewId(), peer, true);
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
    lc->stream = kj::heap<WatchedStream>(
        loop.io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                                       kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                                                       kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK),
        kj::mv(ended.fulfiller));
    capnp::ReaderOptions options;
    options.traversalLimitInWords = core.Limits().messageBytes / sizeof(capnp::word);
    options.nestingLimit = core.Limits().nesting;
    lc->network = kj::heap<capnp::TwoPartyVatNetwork>(
        *lc->stream, conn->server ? capnp::rpc::twoparty::Side::SERVER : capnp::rpc::twoparty::Side::CLIENT, options);
    if (conn->server) {
        lc->rpc = kj::heap(capnp::makeRpcServer(*lc->network, capnp::Capability::Client(kj::heap<CActivator>(core, conn))));
        ++loop.serverConnections;
    } else {
        lc->rpc = kj::heap(capnp::makeRpcClient(*lc->network));
        capnp::MallocMessageBuilder message(8);
        auto vat = message.initRoot<capnp::rpc::twoparty::VatId>();
        vat.setSide(capnp::rpc::twoparty::Side::SERVER);
        lc->bootstrap = lc->rpc->bootstrap(vat);
    }
    lc->rpc->setFlowLimit(core.Limits().flowBytes / sizeof(capnp::word));
    const std::uint64_t id = conn->id;
    Core* c = &core;
    auto closeLater = [c, id]() {
        if (c->loop) c->loop->tasks.add(kj::evalLater([c, id]() { CloseLoopConn(*c, id); }));
    };
    lc->watch = ended.promise.exclusiveJoin(lc->network->onDisconnect())
                    .then([closeLater]() { closeLater(); }, [closeLater](kj::Exception&&) { closeLater(); })
                    .eagerlyEvaluate(nullptr);
    loop.conns.emplace(id, kj::mv(lc));
}

void CloseLoopConn(Core& core, std::uint64_t id)
{
    LoopState& loop = *core.loop;
    auto it = loop.conns.find(id);
    if (it == loop.conns.end()) return;
    kj::Own<LoopConn> lc = kj::mv(it->second);
    loop.conns.erase(it);
    lc->shared->dead.store(true);
    if (lc->shared->server) --loop.serverConnections;
    for (auto& [callId, call] : lc->calls) core.CompleteCall(call.second, RPC_E_DISCONNECTED);
    RemotingLog(RemotingLogLevel::Info, "The connection with " + lc->shared->Describe() + " closed");
    std::shared_ptr<ConnShared> shared = lc->shared;
    lc = nullptr; // the RPC system goes: its stubs release their objects on workers
    core.NoteConnectionClosed(*shared);
}

kj::Promise<void> StartDispatch(Core& core, const std::shared_ptr<ConnShared>& conn, std::shared_ptr<DispatchState> state,
                                std::function<void(DispatchState&)> run, bool& refused)
{
    if (conn->callsInFlight >= core.Limits().callsPerConnection) {
        if (!conn->limitLogged) {
            conn->limitLogged = true;
            RemotingLog(RemotingLogLevel::Warning, "Refused a call of " + conn->Describe() + ": " +
                                                       std::to_string(conn->callsInFlight) +
                                                       " of its calls are running (logged once)");
        }
        refused = true;
        return kj::READY_NOW;
    }
    ++conn->callsInFlight;
    const std::uint64_t id = core.NewId();
    auto paf = kj::newPromiseAndFulfiller<void>();
    core.loop->dispatches.emplace(id, kj::mv(paf.fulfiller));
    RemoteCallContext context;
    context.uid = conn->peer.uid;
    context.gid = conn->peer.gid;
    context.pid = conn->peer.pid;
    context.connection = conn->id;
    context.stop = state->stop.get_token();
    context.serverUid = core.ServerUid();
    std::weak_ptr<Core> weak = core.weak_from_this();
    core.PostWork([weak, id, state, run = std::move(run), context]() {
        SetCurrentCallContext(&context);
        run(*state);
        SetCurrentCallContext(nullptr);
        if (std::shared_ptr<Core> c = weak.lock()) {
            Core* raw = c.get();
            c->Post([raw, id]() {
                if (raw->loop == nullptr) return;
                auto it = raw->loop->dispatches.find(id);
                if (it == raw->loop->dispatches.end()) return;
                kj::Own<kj::PromiseFulfiller<void>> fulfiller = kj::mv(it->second);
                raw->loop->dispatches.erase(it);
                fulfiller->fulfill();
            });
        }
    });
    Core* c = &core;
    return paf.promise.attach(kj::defer([c, conn, id, state]() {
        --conn->callsInFlight;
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
    auto conn = std::make_shared<ConnShared>(shared_from_this(), NewId(), peer, server);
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
