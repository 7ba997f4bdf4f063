#pragma once
// The machinery under the proxies and stubs of each interface library
// (kestrova_com_interfaces). Product code never includes it; an interface's
// proxy and stub are written against it:
//
// - a proxy facet derives from CProxyFacet<IFoo> and sends each call through
//   Owner().Call(...), whose function runs on the loop thread: it builds the
//   request on the CallSite, sends it, reads the answer into values of the
//   loop's own and hands them over through site.Answer() (never writing what
//   the caller's thread reads by any other way: the caller may have stopped
//   waiting), and the caller's thread then copies them out;
// - a stub facet derives from the generated Foo::Server and answers each method
//   with Dispatch: the parameters are checked and copied on the loop,
//   the object's method runs on a worker, and the filler it returns writes the
//   results on the loop;
// - RegisterRemoteInterface tells the layer both, under the interface's IID.
//
// Rules the glue keeps: no product code (AddRef, Release, QueryInterface,
// destructors) on the loop thread, and no kj object touched off it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <capnp/capability.h>
#include <kj/async.h>

#include "platform/com/Bstr.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/Remoting.capnp.h"

namespace plat::remote {

class Core;
class CRemoteObject;
class CStub;
struct LoopConn;

void RemotingLog(RemotingLogLevel level, const std::string& text);
class ConnShared;
// What a line about a peer tells: each kind has its own few lines a minute per
// uid, so a flood of one (refused calls) never hides another (its close).
enum class PeerLine { Refused, BadData, Held, Closed, Late, Receiving };
// A line about the connection's peer, which names it.
void PeerLog(const ConnShared& conn, PeerLine kind, RemotingLogLevel level, const std::string& text);
bool OnLoopThread() noexcept;
// The call a worker serves (null when done), with its connection when it has one.
void SetCurrentCallContext(const RemoteCallContext* context) noexcept;
void SetCurrentCallContext(const RemoteCallContext* context, const std::shared_ptr<ConnShared>* conn) noexcept;

// ---------------------------------------------------------------------------
// Connections

struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// What product threads know of a connection. Its loop side (the stream and the
// RPC system) lives on the loop thread in a LoopConn of the same id.
class ConnShared {
public:
    ConnShared(std::shared_ptr<Core> core, std::uint64_t id, PeerCredentials peer, bool server, bool privileged)
        : core(std::move(core)), id(id), peer(peer), server(server), privileged(privileged)
    {
    }

    const std::shared_ptr<Core> core;
    const std::uint64_t id;
    const PeerCredentials peer;
    const bool server;
    // Root, our own user or a peer the runtime was told to trust: bounded per
    // connection only, not by its uid's share.
    const bool privileged;
    std::atomic<bool> dead{false};

    // The proxies of this connection by the peer's object id: one each, so
    // IUnknown identity holds.
    std::mutex mutex;
    std::unordered_map<std::uint64_t, CRemoteObject*> proxies;

    // Loop thread only: calls admitted and not yet returned by their workers.
    std::size_t callsInFlight = 0;

    // Who hears of the connection's end (CoAdviseConnectionClosed), told once
    // on workers when it closes.
    std::mutex closeMutex;
    std::vector<std::function<void()>> closeWatchers;
    bool closeTold = false;

    std::string Describe() const;
};

// ---------------------------------------------------------------------------
// Product objects held on the loop side

// A product object that loop-side structures hold. When the last holder lets go
// on the loop thread, the reference is released on a worker.
class ProductHolder {
public:
    ProductHolder(CComPtr<IUnknown> object, std::shared_ptr<Core> core)
        : m_object(std::move(object)), m_core(std::move(core))
    {
    }
    ~ProductHolder();
    ProductHolder(const ProductHolder&) = delete;
    ProductHolder& operator=(const ProductHolder&) = delete;

    // The canonical IUnknown (compare it, never call it on the loop).
    IUnknown* Identity() const noexcept { return m_object.Get(); }
    const std::shared_ptr<Core>& GetCore() const noexcept { return m_core; }
    // Off the loop only.
    HRESULT QueryInterface(REFIID iid, void** out) const { return m_object->QueryInterface(iid, out); }

private:
    CComPtr<IUnknown> m_object;
    std::shared_ptr<Core> m_core;
};
using ProductRef = std::shared_ptr<ProductHolder>;

// An interface pointer about to be sent, prepared on the sending thread (where
// its QueryInterface calls may run).
struct OutRef {
    bool null = true;
    ProductRef local;                    // an object of this process
    std::shared_ptr<ConnShared> viaConn; // or one of our proxies: its connection
    std::uint64_t importId = 0;          // and its capability
    std::uint64_t oid = 0;
    std::vector<IID> iids;
};
// E_OUTOFMEMORY and the like only; a null pointer gives a null reference.
HRESULT PrepareOutRef(Core& core, IUnknown* object, OutRef& out);

// An interface pointer received, turned into an object on the loop thread.
struct InRef {
    CComPtr<IUnknown> proxy; // a proxy of the connection
    ProductRef local;        // or our own object sent back
    // The pointer as iid (off the loop only); a null reference gives a null
    // pointer and S_OK.
    HRESULT As(REFIID iid, void** out) const;
    template <class I>
    HRESULT As(CComPtr<I>& out) const
    {
        return As(I::kIID, out.ReceiveVoid());
    }
};

// ---------------------------------------------------------------------------
// Interfaces known to the layer

class FacetBase {
public:
    virtual ~FacetBase() = default;
    virtual void* Interface() noexcept = 0;
};

struct InterfaceEntry {
    IID iid;
    std::uint64_t typeId; // the schema's interface id
    FacetBase* (*makeProxy)(CRemoteObject& owner);
    kj::Own<capnp::Capability::Server> (*makeStub)(CStub& host);
};
void RegisterRemoteInterface(const InterfaceEntry& entry);
const InterfaceEntry* FindRemoteInterface(REFIID iid);
const InterfaceEntry* FindRemoteInterfaceByTypeId(std::uint64_t typeId);

// ---------------------------------------------------------------------------
// Calls from this process

struct PendingCall;

// Loop thread: how a call's answer reaches its caller. The caller stops
// waiting at its deadline or its cancel while the answer may still be on its
// way, and then reads what it was given at once; so the values it reads are
// written only here, under the call's lock, while it still waits, and the call
// ends with the answer in the same step. A late answer is dropped.
class CallAnswer {
public:
    explicit CallAnswer(std::shared_ptr<PendingCall> call) noexcept : m_call(std::move(call)) {}
    // Runs take (which moves the loop's values into the caller's) and ends the
    // call with hr, unless the caller has stopped waiting; whether it did.
    bool Give(HRESULT hr, const std::function<void()>& take) const;

private:
    std::shared_ptr<PendingCall> m_call;
};

// Loop thread: the capability a call goes to and the connection it crosses.
class CallSite {
public:
    CallSite(Core& core, LoopConn& conn, capnp::Capability::Client cap, std::shared_ptr<PendingCall> call)
        : m_core(core), m_conn(conn), m_cap(std::move(cap)), m_call(std::move(call))
    {
    }
    template <class T>
    typename T::Client Cap()
    {
        return m_cap.castAs<T>();
    }
    Core& GetCore() noexcept { return m_core; }
    LoopConn& Conn() noexcept { return m_conn; }
    // For the call's continuation, which outlives the site.
    CallAnswer Answer() const { return CallAnswer(m_call); }

private:
    Core& m_core;
    LoopConn& m_conn;
    capnp::Capability::Client m_cap;
    std::shared_ptr<PendingCall> m_call;
};

// Runs on the loop: sends the request and gives the call's HRESULT.
using CallFunction = std::function<kj::Promise<HRESULT>(CallSite&)>;

// A proxy: one per object of the peer and connection. It answers QueryInterface
// from the peer's list of interfaces without a call; the last Release drops the
// capability on the loop.
class CRemoteObject final : public IUnknown {
public:
    CRemoteObject(std::shared_ptr<ConnShared> conn, std::uint64_t oid, std::uint64_t importId, std::uint64_t localOid,
                  std::vector<IID> iids);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Blocks the calling thread until the answer, the deadline (RPC_E_TIMEOUT),
    // the cancel (RPC_E_CALL_CANCELED) or the end of the connection
    // (RPC_E_DISCONNECTED). The answer's values reach the caller through
    // CallSite::Answer() only, so none comes once this has returned.
    HRESULT Call(CallFunction function);

    const std::shared_ptr<ConnShared>& Conn() const noexcept { return m_conn; }
    std::uint64_t Oid() const noexcept { return m_oid; }
    std::uint64_t ImportId() const noexcept { return m_importId; }
    std::uint64_t LocalOid() const noexcept { return m_localOid; }
    const std::vector<IID>& Iids() const noexcept { return m_iids; }

    // Under the connection's mutex: a reference for a lookup in its proxy table.
    void AddRefLocked() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }

private:
    ~CRemoteObject() override;

    std::shared_ptr<ConnShared> m_conn;
    const std::uint64_t m_oid;
    const std::uint64_t m_importId;
    const std::uint64_t m_localOid;
    const std::vector<IID> m_iids;
    std::atomic<ULONG> m_refs{0};
    std::mutex m_facetMutex;
    std::vector<std::pair<IID, std::unique_ptr<FacetBase>>> m_facets;
};

// An interface of a proxy: its IUnknown is the proxy's.
template <class I>
class CProxyFacet : public I, public FacetBase {
public:
    explicit CProxyFacet(CRemoteObject& owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override { return m_owner.QueryInterface(iid, object); }
    ULONG AddRef() override { return m_owner.AddRef(); }
    ULONG Release() override { return m_owner.Release(); }
    void* Interface() noexcept override { return static_cast<I*>(this); }
    ~CProxyFacet() override = default;

protected:
    CRemoteObject& Owner() noexcept { return m_owner; }

private:
    CRemoteObject& m_owner;
};

// ---------------------------------------------------------------------------
// Wire forms (loop thread). The readers refuse what a hostile peer may send.

// A BSTR: UTF-16LE units, an absent field null. False for an odd length or more
// than 1 Mi units.
bool ReadBstr(bool has, capnp::Data::Reader data, BSTR& text);
// The bytes of a text (set them unless the BSTR is null).
capnp::Data::Reader BstrBytes(const BSTR& text);
// Logs a refusal of a peer's data (with its uid and pid) and throws, so that the
// call answers RPC_E_INVALID_DATA.
[[noreturn]] void RefuseData(const ConnShared& conn, const std::string& what);
// A GUID: exactly 16 bytes.
bool ReadGuid(capnp::Data::Reader data, GUID& guid);
kj::Array<kj::byte> GuidBytes(const GUID& guid);

// Reads a reference of the connection: a promise of the object (our own, or a
// proxy) or of a failure (RPC_E_INVALID_DATA, logged with the peer).
kj::Promise<InRef> ReadObjRef(Core& core, LoopConn& conn, wire::ObjRef::Reader ref);
// Writes a reference for the connection.
void WriteObjRef(Core& core, LoopConn& conn, const OutRef& ref, wire::ObjRef::Builder out);

// ---------------------------------------------------------------------------
// Calls into this process

// The object a capability of ours stands for, with a facet per interface it answers.
class CStub final : public wire::Unknown::Server {
public:
    CStub(Core& core, std::shared_ptr<ConnShared> conn, ProductRef object, std::uint64_t oid, const std::vector<IID>& iids);
    ~CStub();

    DispatchCallResult dispatchCall(std::uint64_t interfaceId, std::uint16_t methodId,
                                    capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override;

    Core& GetCore() noexcept { return m_core; }
    const std::shared_ptr<ConnShared>& Conn() const noexcept { return m_conn; }
    const ProductRef& Object() const noexcept { return m_object; }

    // A refusal of bad data: logged with the peer, the call answered with hr.
    void LogRefusal(const char* method, const std::string& why);

    template <class I>
    CComPtr<I> Target() const
    {
        CComPtr<I> p;
        m_object->QueryInterface(I::kIID, p.ReceiveVoid());
        return p;
    }

private:
    Core& m_core;
    std::shared_ptr<ConnShared> m_conn;
    ProductRef m_object;
    std::uint64_t m_oid;
    std::vector<std::pair<std::uint64_t, kj::Own<capnp::Capability::Server>>> m_facets;
};

// The part of Dispatch that does not depend on the results' type.
struct DispatchState {
    std::stop_source stop;
    bool faulted = false;
};
LoopConn* FindLoopConnOf(Core& core, std::uint64_t id);
kj::Promise<void> StartDispatch(Core& core, const std::shared_ptr<ConnShared>& conn,
                                std::shared_ptr<DispatchState> state, std::function<void(DispatchState&)> run,
                                bool& refused);
// Loop thread: a reply is about to go to the peer of the connection.
void NoteReply(Core& core, const ConnShared& conn);

template <class Context>
using Filler = std::function<void(decltype(std::declval<Context&>().getResults()), Core&, LoopConn&)>;

// Answers a call: runs work on a worker with the call's context (CoGetCallContext)
// and the filler it returns on the loop, writing the results, while the call is
// still wanted. An exception in work answers RPC_E_SERVERFAULT; a call past the
// calls in progress its connection, its uid or the ordinary peers may have gets
// RPC_E_SERVERCALL_RETRYLATER at once.
template <class Context>
kj::Promise<void> Dispatch(Core& core, const std::shared_ptr<ConnShared>& conn, Context context,
                           std::function<Filler<Context>()> work)
{
    using Builder = decltype(context.getResults());
    context.allowCancellation();
    auto state = std::make_shared<DispatchState>();
    auto filler = std::make_shared<Filler<Context>>();
    bool refused = false;
    kj::Promise<void> done = StartDispatch(
        core, conn, state,
        [work = std::move(work), filler](DispatchState& s) {
            try {
                *filler = work();
            } catch (...) {
                s.faulted = true;
            }
        },
        refused);
    if (refused) {
        NoteReply(core, *conn);
        context.getResults().setHr(RPC_E_SERVERCALL_RETRYLATER);
        return kj::READY_NOW;
    }
    return done.then([&core, conn, context, state, filler]() mutable {
        NoteReply(core, *conn);
        Builder results = context.getResults();
        LoopConn* lc = FindLoopConnOf(core, conn->id);
        if (state->faulted || !*filler || lc == nullptr) {
            results.setHr(RPC_E_SERVERFAULT);
        } else {
            (*filler)(results, core, *lc);
        }
        // The filler's references go with the call, off the loop.
        *filler = nullptr;
    });
}

} // namespace plat::remote
