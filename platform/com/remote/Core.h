#pragma once
// The runtime's shared part: the hand-off queue to the loop thread, the worker
// pool, and (on the loop thread only) the connections and listeners.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <kj/async-unix.h>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/PeerLineLimiter.h"
#include "platform/com/remote/RemoteCore.h"

namespace plat::remote {

// Threads grown on demand up to a limit; tasks wait in order when all are busy.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t maxThreads) : m_max(maxThreads) {}
    ~WorkerPool() { Stop(); }
    // Takes the task, or leaves it with the caller and gives false once stopped.
    bool Post(std::function<void()>& task);
    // Runs what is queued, then joins every thread.
    void Stop();
    // The most threads it grows to from now on (those running stay).
    void SetMax(std::size_t maxThreads);

private:
    void Run(std::stop_token stop);

    std::size_t m_max;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::jthread> m_threads;
    std::size_t m_idle = 0;
    bool m_stopped = false;
};

// A call this process is waiting for.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    HRESULT hr = S_OK;
};

class ConnStream;
class Reservation;
class MappedWords;
// A message let in: its room in the budgets (none for a privileged peer's),
// and the connection's spare memory when that serves it.
struct Admission {
    kj::Own<Reservation> reservation;
    kj::Own<MappedWords> spare;
};

// The loop side of a connection.
struct LoopConn {
    std::shared_ptr<ConnShared> shared;
    kj::Own<kj::AsyncIoStream> socket;
    kj::Own<ConnStream> stream;
    kj::Own<capnp::TwoPartyVatNetwork> network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc;
    capnp::Capability::Client bootstrap{nullptr};
    std::unordered_map<std::uint64_t, capnp::Capability::Client> imports;
    std::unordered_map<std::uint64_t, std::pair<kj::Promise<void>, std::shared_ptr<PendingCall>>> calls;
    kj::Promise<void> watch{nullptr};

    // Our objects the peer holds here.
    std::size_t stubs = 0;
    // The peer's calls (and bootstrap) not finished by it yet.
    std::size_t unfinished = 0;
    // The last call, object or reference that came or went (monotonic ticks).
    std::uint64_t lastActivity = 0;
    // The RPC system's own limit of the calls being served: the flow limit less
    // the replies not yet read. Since when the connection's replies alone (or
    // its uid's) are past their limit (0: they are not), and its next message,
    // held while they are.
    std::size_t flowLimitWords = 0;
    std::uint64_t overSince = 0;
    kj::Own<kj::PromiseFulfiller<void>> heldRead;
    bool recheckPending = false;
    // Since when a message of the peer is being received (0: none is); a
    // message that waits for room in its uid's budget, the bytes it asked for
    // and what lets it be read.
    std::uint64_t receivingSince = 0;
    std::size_t waitingFor = 0;
    kj::Own<kj::PromiseFulfiller<Admission>> receiveGrant;
    // A large message's memory, kept once the message went for the
    // connection's next one (whose pages then need not be faulted in again),
    // with its room in the budgets for an ordinary peer; given back to the
    // system when the connection closes, or when a message of the users needs
    // that room.
    kj::Own<MappedWords> spare;
    kj::Own<Reservation> spareRoom;
};

struct LoopState;

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(IClock& clock, RemotingLimits limits);
    ~Core();

    void Start();
    // Ends the loop (failing every waiting call with RPC_E_DISCONNECTED) and the pool.
    void Stop();

    // Hands a task to the loop thread; false once the loop has ended.
    bool Post(std::function<void()> task);
    // Hands a task to the pool (run here when the pool has stopped).
    void PostWork(std::function<void()> task);

    IClock& GetClock() const noexcept { return m_clock; }
    const RemotingLimits& Limits() const noexcept { return m_limits; }
    std::uint64_t NewId() noexcept { return m_nextId.fetch_add(1, std::memory_order_relaxed); }

    // Sends a call to the capability importId of the connection (0: its
    // bootstrap) and blocks until its answer or its deadline.
    HRESULT Invoke(const std::shared_ptr<ConnShared>& conn, std::uint64_t importId, CallFunction function);

    // Root or this process's user: whatever process of theirs it is. (A
    // process of an ordinary uid never is, whatever it was started as: its
    // user owns it.)
    bool IsPrivileged(const PeerCredentials& peer) const noexcept;

    // A line about a peer: at most a few a minute of each kind for each uid, the
    // rest counted (and said once the minute is over), so no peer can flood the
    // log; in the process's installed limiter, which the rest of the program's
    // lines about that uid share, else in the runtime's own.
    void PeerLog(RemotingLogLevel level, uid_t uid, PeerLine kind, const std::string& text);

    // Sweeps the served connections (on the loop) once the clock reaches the time.
    void ArmTimer(std::uint64_t due);

    // The machine's user sessions: how many, and the uid of each one whose
    // user has an account here. The totals grow with them, each uid's share
    // with its own.
    void SetSessions(std::size_t sessions, std::vector<uid_t> uids);
    // The most served connections the descriptors of the process leave room for.
    std::size_t DescriptorRoom() const noexcept { return m_descriptorRoom.load(std::memory_order_relaxed); }

    // Connections (counts include both ends).
    std::shared_ptr<ConnShared> AddConnection(int fd, bool server, const std::string& label);
    std::size_t ConnectionCount() const;
    bool AwaitNoConnections(std::chrono::milliseconds timeout) const;

    // Served classes.
    struct ServedClass {
        DWORD cookie = 0;
        CLSID clsid{};
        std::string appId;
        CComPtr<IClassFactory> factory;
        bool suspended = true;
        DWORD inprocCookie = 0;
    };
    std::mutex classMutex;
    std::vector<ServedClass> classes;
    DWORD nextCookie = 1;
    // Finds a served class (the factory with a reference for the caller), or null.
    CComPtr<IClassFactory> FindServedClass(REFCLSID clsid);

    // Listening sockets by AppID: made off the loop, watched (and closed) by it.
    HRESULT StartListening(const std::string& appId, int fd);
    void StopListening(const std::string& appId);
    // Serves a connected socket (taken over).
    void ServeSocket(int fd);
    void NoteConnectionOpened();
    void NoteConnectionClosed(ConnShared& conn);

    // Client connections by AppID, one per server, reopened after a drop.
    std::mutex clientMutex;
    std::map<std::string, std::shared_ptr<ConnShared>> clients;

    // Loop thread only: the loop's state while it runs.
    LoopState* loop = nullptr;
    LoopConn* FindLoopConn(std::uint64_t id);
    void CompleteCall(const std::shared_ptr<PendingCall>& call, HRESULT hr);

    uid_t ServerUid() const noexcept { return m_euid; }

private:
    void LoopMain();
    void TimerMain();
    void Drain();
    void FailAllPending();

    IClock& m_clock;
    const RemotingLimits m_limits;
    const uid_t m_euid;
    std::atomic<std::uint64_t> m_nextId{1};

    std::mutex m_queueMutex;
    std::deque<std::function<void()>> m_queue;
    bool m_closed = false;
    int m_eventFd = -1;
    std::jthread m_loopThread;
    std::mutex m_startMutex;
    std::condition_variable m_started;
    bool m_loopReady = false;

    WorkerPool m_pool;
    std::atomic<std::size_t> m_descriptorRoom{0};

    std::mutex m_pendingMutex;
    std::set<std::shared_ptr<PendingCall>> m_pending;

    // The lines about peers when the process installed no limiter of its own.
    PeerLineLimiter m_peerLines{m_clock};

    // The sweep's timer: a thread that waits on the runtime's clock for the
    // earliest time the loop asked for.
    std::mutex m_timerMutex;
    std::condition_variable m_timerCv;
    std::uint64_t m_nextDue = 0;
    bool m_timerStop = false;
    std::jthread m_timerThread;

    mutable std::mutex m_connMutex;
    mutable std::condition_variable m_connChanged;
    std::size_t m_connections = 0;
};

// Loop thread only: a listening socket, its connections accepted as they come.
struct Listener {
    Listener(Core& core, int fd);
    ~Listener();
    kj::Promise<void> Accept();

    Core& core;
    kj::AutoCloseFd fd;
    kj::UnixEventPort::FdObserver observer;
    kj::Promise<void> accepting{nullptr};
};

// What one ordinary uid holds of the served connections (loop thread).
struct UidShare {
    std::size_t connections = 0;
    std::size_t calls = 0;
    // Bytes of its messages being received or not yet let go by the RPC system.
    std::size_t receiving = 0;
    std::vector<LoopConn*> conns;
    // Its connections past their flow limit or held for its share.
    std::size_t over = 0;
    bool recheckPending = false;
    bool Unused() const noexcept { return connections == 0 && calls == 0 && receiving == 0; }
};

struct LoopState : public kj::TaskSet::ErrorHandler {
    explicit LoopState(kj::AsyncIoContext& io) : io(io), tasks(*this) {}
    void taskFailed(kj::Exception&& exception) override;

    kj::AsyncIoContext& io;
    kj::TaskSet tasks;
    capnp::CapabilityServerSet<wire::Unknown> serverSet;
    std::unordered_map<std::uint64_t, kj::Own<LoopConn>> conns;
    std::unordered_map<std::uint64_t, kj::Own<kj::PromiseFulfiller<void>>> dispatches;
    std::unordered_map<IUnknown*, std::pair<std::uint64_t, std::size_t>> exported; // oid, stubs
    std::map<std::string, kj::Own<Listener>> listeners;
    std::size_t serverConnections = 0;
    // The ordinary peers': by uid, and all together.
    std::unordered_map<uid_t, UidShare> shares;
    std::size_t ordinaryConnections = 0;
    std::size_t ordinaryCalls = 0;
    std::size_t ordinaryReceiving = 0;
    // Connections whose next message waits for room in the budgets, in order.
    std::deque<std::uint64_t> receiveWaiters;
    // The machine's user sessions, all and of each uid.
    std::size_t sessions = 0;
    std::unordered_map<uid_t, std::size_t> sessionsOfUid;
};

// Bytes of a message of an ordinary peer, counted in its uid's budget and the
// ordinary peers' from when it may be read until the RPC system lets it go
// (loop thread); their end lets a waiting message in.
class Reservation {
public:
    Reservation(Core& core, uid_t uid, std::size_t bytes);
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    Core& m_core;
    const uid_t m_uid;
    const std::size_t m_bytes;
};

// The limits as they stand with the machine's sessions (loop thread).
struct ShareLimits {
    // Of every peer: the privileged ones are held only to the descriptors' room.
    std::size_t connections;
    std::size_t descriptorRoom;
    std::size_t ordinaryConnections;
    std::size_t ordinaryCalls;
    std::size_t connectionsPerUid;
    std::size_t callsPerUid;
};
ShareLimits LimitsFor(const Core& core, const LoopState& loop, uid_t uid);

// Makes the loop side of a connection (loop thread).
void OpenLoopConn(Core& core, const std::shared_ptr<ConnShared>& conn, int fd);
// Closes a connection; reason (for the log) when the layer closes it, a
// warning unless the peer did nothing wrong.
void CloseLoopConn(Core& core, std::uint64_t id, const std::string& reason = {},
                   RemotingLogLevel level = RemotingLogLevel::Warning);

// Loop thread. Something came or went on the connection: its idle time starts
// again (and, when it holds nothing now, its idle close is timed).
void TouchConn(Core& core, LoopConn& lc);
// Whether a served connection is past its flow limit (its calls and its unread
// replies, or its uid's unread replies); starts or ends its held time, and
// lets a held message be read once it is within again.
bool UpdateFlow(Core& core, LoopConn& lc);
// The sweep: closes the served connections idle, held or receiving a message
// past their time.
void SweepConnections(Core& core);

} // namespace plat::remote
