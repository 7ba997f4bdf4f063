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
// local user, so each uid gets a bounded share of what the runtime has; root,
// this process's own user and the peers SetPrivilegedPeers names ("privileged")
// are bounded per connection only, and always find room. Past a limit a call
// gets RPC_E_SERVERCALL_RETRYLATER, a connection is refused or closed; each is
// logged, a few lines a minute of each kind per uid (the rest counted).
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
    // Calls of a served connection's peer that it has not finished (each keeps
    // its answer here until then): past it the connection is closed.
    std::size_t unfinishedCalls = 1024;
    // Served connections in all, of one ordinary uid, of every ordinary uid together.
    std::size_t connections = 256;
    std::size_t connectionsPerUid = 32;
    std::size_t ordinaryConnections = 192;
    // Threads of the worker pool; each call admitted runs on its own at once.
    std::size_t workers = 256;
    // A served connection whose peer holds no object of ours, has none of its
    // own with us and makes no call for this long is closed; so is one whose
    // next message stays held for this long.
    std::chrono::seconds idleClose{30};
    std::chrono::seconds heldClose{30};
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

    // Which peers of served connections are privileged besides root and this
    // process's user (the service's own agents): asked once per connection, on
    // the loop thread, so it must answer at once. Set before serving.
    void SetPrivilegedPeers(std::function<bool(uid_t uid, pid_t pid)> isPrivileged);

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
