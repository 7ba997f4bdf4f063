#pragma once
// Calls between processes: COM objects served to, and used from, other programs
// of the machine over Cap'n Proto RPC on Unix sockets (see README.md).
//
// A CRemotingRuntime owns one thread that runs the kj event loop and nothing else,
// and a pool of worker threads (grown on demand, at most 256) on which every served
// call runs. Product threads hand work to the loop through a mutex queue and an
// eventfd; a call blocks only its caller's thread. The process's default runtime
// (MakeDefault) serves plat::CoCreateInstance for classes that are not in the
// process and the Co*ClassObject calls below.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/com/ClassTable.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

namespace plat::remote {

class Core;

// The limits a runtime keeps. The socket of a served class is open to every
// local user, so each uid gets a bounded share of what the runtime has: all
// that any process of an ordinary uid holds counts against it, whatever the
// process is (a session's agent too: its user owns it and can make it do
// anything). Root and this process's own user ("privileged") are bounded per
// connection only and always find room: the ordinary uids together stay below
// the totals by a reserve they cannot take, of connections and of workers.
// Past a limit a call gets RPC_E_SERVERCALL_RETRYLATER, a connection is refused
// or closed; each is logged, a few lines a minute of each kind per uid (the
// rest counted).
//
// The counts of connections and calls are a base, which holds with no session,
// plus what each user session of the machine adds (SetSessions): a uid's share
// grows with its own sessions, the totals with all of them, so that each
// session's programs find room however many sessions the machine carries while
// a uid without one stays at the base. The total of connections stays within
// what the process's descriptors leave room for.
struct RemotingLimits {
    std::size_t callsPerConnection = 16;
    // Calls in progress of one ordinary uid over all its connections, and of
    // every ordinary uid together: below the workers, so that another uid's
    // call always finds one.
    std::size_t callsPerUid = 16;
    std::size_t ordinaryCalls = 48;
    std::size_t messageBytes = 8u << 20;
    int nesting = 32;
    // A connection's calls being served and its replies the peer has not read
    // yet: past it the connection's next message is not read until they drain.
    std::size_t flowBytes = 4u << 20;
    // Replies not read yet by one ordinary uid over all its connections.
    std::size_t unreadBytesPerUid = 8u << 20;
    // Messages over 64 KiB of one ordinary uid, and of every ordinary uid
    // together, from when they may be read until the RPC system lets them go
    // (a call's, once it is answered), counted at the size each says it has: a
    // message that would pass either waits to be read until there is room.
    // Smaller ones are read at once.
    std::size_t receivingBytesPerUid = 16u << 20;
    std::size_t ordinaryReceivingBytes = 64u << 20;
    // Calls of a served connection's peer that it has not finished (each keeps
    // its answer here until then): past it the connection is closed.
    std::size_t unfinishedCalls = 1024;
    // Served connections in all, of one ordinary uid, of every ordinary uid
    // together. What the ordinary uids' total leaves of the whole is the
    // privileged peers' reserve; they are refused only when the process's
    // descriptors leave no room.
    std::size_t connections = 256;
    std::size_t connectionsPerUid = 32;
    std::size_t ordinaryConnections = 192;
    // Threads of the worker pool; each call admitted runs on its own at once.
    std::size_t workers = 256;
    // What each user session adds, for its programs (its agent among them),
    // to its user's share and to the totals: connections (to the uid's share,
    // the ordinary uids' total and the whole) and calls (to the uid's share,
    // the ordinary uids' total and the workers), so the reserve stays whole.
    struct PerSession {
        std::size_t connections = 10;
        std::size_t calls = 4;
    } perSession;
    // A served connection whose peer holds no object of ours, has none of its
    // own with us and makes no call for this long is closed (that peer did
    // nothing wrong); so is one whose next message stays held for this long,
    // and one whose message takes longer than this to come whole.
    std::chrono::seconds idleClose{30};
    std::chrono::seconds heldClose{30};
    std::chrono::seconds messageClose{30};
};

// Where the layer's log lines go: programs install a sink that writes them to
// their logger "Platform.Remoting". Without one nothing is logged.
enum class RemotingLogLevel { Info, Warning, Error };
using RemotingLogSink = std::function<void(RemotingLogLevel, const std::string&)>;
void SetRemotingLogSink(RemotingLogSink sink);
inline constexpr const char* kRemotingLoggerName = "Platform.Remoting";

class CRemotingRuntime {
public:
    // clock: the deadlines' clock (the process clock when null).
    explicit CRemotingRuntime(IClock* clock = nullptr, RemotingLimits limits = {});
    // Stops serving, fails the calls still waiting with RPC_E_DISCONNECTED and joins
    // the loop thread and the workers. Proxies that outlive it answer
    // RPC_E_DISCONNECTED.
    ~CRemotingRuntime();
    CRemotingRuntime(const CRemotingRuntime&) = delete;
    CRemotingRuntime& operator=(const CRemotingRuntime&) = delete;

    // This runtime serves the process-wide calls until it ends (or another takes over).
    void MakeDefault();
    static CRemotingRuntime* Default() noexcept;

    // Client: an object of a class served by another process, found through
    // HKCR\CLSID\{clsid}\AppID and the socket com/{AppID} under the state root.
    // Never starts a process. 0x800706BA when nothing listens, E_ACCESSDENIED for an
    // untrusted com/ or socket, REGDB_E_CLASSNOTREG when the class has no AppID or
    // the server does not serve it.
    HRESULT CreateInstance(REFCLSID clsid, REFIID iid, void** object);

    // Server. A class object registered for CLSCTX_LOCAL_SERVER is served on the
    // socket of its AppID (read from HKCR) and enters the process's class table.
    HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie);
    HRESULT ResumeClassObjects();
    HRESULT SuspendClassObjects();
    HRESULT RevokeClassObject(DWORD cookie);

    // The machine's user sessions: how many, and the uid of each one whose user
    // has an account here (a uid may come more than once). The limits grow
    // with them (RemotingLimits); the service tells it at each look at the
    // sessions.
    void SetSessions(std::size_t sessions, std::vector<uid_t> uids);

    // Serves one connected stream socket (taken over) as if it had been accepted.
    // The peer is the socket's SO_PEERCRED.
    void ServeConnectedSocket(int fd);
    // Connections open right now (client and server ends).
    std::size_t ConnectionCount() const;
    // Blocks until no connection is open, or the real time-out passed.
    bool AwaitNoConnections(std::chrono::milliseconds timeout) const;

    Core& GetCore() noexcept { return *m_core; }

private:
    HRESULT Activate(const std::string& appId, REFCLSID clsid, REFIID iid, void** object, bool mayReuse);
    std::shared_ptr<Core> m_core;
    std::mutex m_listenMutex;
    std::vector<std::string> m_listening; // AppIDs with a listening socket
};

} // namespace plat::remote

namespace plat {

// The default runtime's; CO_E_NOTINITIALIZED when the process has none.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie);
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();
HRESULT CoRevokeClassObject(DWORD cookie);

} // namespace plat
