// Proxies, stubs, references and the wire forms of texts and GUIDs.
#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/base/Text.h"

#include "platform/com/remote/Core.h"

namespace plat::remote {

// ---------------------------------------------------------------------------
// Log, call context, deadlines

namespace {

std::mutex g_logMutex;
RemotingLogSink g_logSink;

thread_local const RemoteCallContext* t_callContext = nullptr;
thread_local const std::shared_ptr<ConnShared>* t_callConn = nullptr;
thread_local std::chrono::milliseconds t_deadline = kDefaultCallDeadline;
thread_local std::stop_token t_cancel;

std::mutex g_interfaceMutex;
std::vector<InterfaceEntry> g_interfaces;

constexpr std::size_t kMaxBstrUnits = 1u << 20;
constexpr std::size_t kMaxIids = 64;

} // namespace

void RefuseData(const ConnShared& conn, const std::string& what)
{
    PeerLog(conn, PeerLine::BadData, RemotingLogLevel::Warning, "Refused bad data from " + conn.Describe() + ": " + what);
    kj::throwFatalException(KJ_EXCEPTION(FAILED, "bad data"));
}

void SetRemotingLogSink(RemotingLogSink sink)
{
    std::lock_guard lock(g_logMutex);
    g_logSink = std::move(sink);
}

void RemotingLog(RemotingLogLevel level, const std::string& text)
{
    std::lock_guard lock(g_logMutex);
    if (g_logSink) g_logSink(level, text);
}

void SetCurrentCallContext(const RemoteCallContext* context) noexcept { SetCurrentCallContext(context, nullptr); }

void SetCurrentCallContext(const RemoteCallContext* context, const std::shared_ptr<ConnShared>* conn) noexcept
{
    t_callContext = context;
    t_callConn = context != nullptr ? conn : nullptr;
}

} // namespace plat::remote

namespace plat {

HRESULT CoGetCallContext(RemoteCallContext* context)
{
    if (context == nullptr || remote::t_callContext == nullptr) return E_UNEXPECTED;
    *context = *remote::t_callContext;
    return S_OK;
}

HRESULT CoAdviseConnectionClosed(std::function<void()> onClosed)
{
    if (!onClosed || remote::t_callConn == nullptr || !*remote::t_callConn) return E_UNEXPECTED;
    remote::ConnShared& conn = **remote::t_callConn;
    {
        std::lock_guard lock(conn.closeMutex);
        if (!conn.closeTold) {
            conn.closeWatchers.push_back(std::move(onClosed));
            return S_OK;
        }
    }
    onClosed();
    return S_OK;
}

CCallCancel::CCallCancel(std::stop_token token) noexcept : m_previous(std::move(remote::t_cancel))
{
    remote::t_cancel = std::move(token);
}

CCallCancel::~CCallCancel() { remote::t_cancel = std::move(m_previous); }

std::stop_token CCallCancel::Current() noexcept { return remote::t_cancel; }

CCallDeadline::CCallDeadline(std::chrono::milliseconds wait) noexcept : m_previous(remote::t_deadline)
{
    remote::t_deadline = wait;
}

CCallDeadline::~CCallDeadline()
{
    remote::t_deadline = m_previous;
}

std::chrono::milliseconds CCallDeadline::Current() noexcept
{
    return remote::t_deadline;
}

} // namespace plat

namespace plat::remote {

// ---------------------------------------------------------------------------
// Interfaces

void RegisterRemoteInterface(const InterfaceEntry& entry)
{
    std::lock_guard lock(g_interfaceMutex);
    for (const InterfaceEntry& e : g_interfaces) {
        if (e.iid == entry.iid) return;
    }
    g_interfaces.push_back(entry);
}

const InterfaceEntry* FindRemoteInterface(REFIID iid)
{
    std::lock_guard lock(g_interfaceMutex);
    for (const InterfaceEntry& e : g_interfaces) {
        if (e.iid == iid) return &e;
    }
    return nullptr;
}

const InterfaceEntry* FindRemoteInterfaceByTypeId(std::uint64_t typeId)
{
    std::lock_guard lock(g_interfaceMutex);
    for (const InterfaceEntry& e : g_interfaces) {
        if (e.typeId == typeId) return &e;
    }
    return nullptr;
}

namespace {
std::vector<IID> KnownIids()
{
    std::lock_guard lock(g_interfaceMutex);
    std::vector<IID> iids;
    iids.reserve(g_interfaces.size());
    for (const InterfaceEntry& e : g_interfaces) iids.push_back(e.iid);
    return iids;
}
} // namespace

// ---------------------------------------------------------------------------
// Wire forms

bool ReadBstr(bool has, capnp::Data::Reader data, BSTR& text)
{
    text = BSTR();
    if (!has) return true;
    if (data.size() % 2 != 0 || data.size() / 2 > kMaxBstrUnits) return false;
    std::u16string units(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    text = BSTR(std::move(units));
    return true;
}

capnp::Data::Reader BstrBytes(const BSTR& text)
{
    static_assert(std::endian::native == std::endian::little, "BSTRs cross as UTF-16LE");
    const std::u16string_view view = text.View();
    return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(view.data()), view.size() * 2);
}

bool ReadGuid(capnp::Data::Reader data, GUID& guid)
{
    if (data.size() != 16) return false;
    guid.Data1 = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                 (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    guid.Data2 = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
    guid.Data3 = static_cast<std::uint16_t>(data[6] | (data[7] << 8));
    for (int i = 0; i < 8; ++i) guid.Data4[i] = data[8 + i];
    return true;
}

kj::Array<kj::byte> GuidBytes(const GUID& guid)
{
    auto bytes = kj::heapArray<kj::byte>(16);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<kj::byte>(guid.Data1 >> (8 * i));
    bytes[4] = static_cast<kj::byte>(guid.Data2);
    bytes[5] = static_cast<kj::byte>(guid.Data2 >> 8);
    bytes[6] = static_cast<kj::byte>(guid.Data3);
    bytes[7] = static_cast<kj::byte>(guid.Data3 >> 8);
    for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
    return bytes;
}

// ---------------------------------------------------------------------------
// Product objects and references

ProductHolder::~ProductHolder()
{
    if (m_object && OnLoopThread() && m_core) {
        m_core->PostWork([object = std::move(m_object)]() {});
    }
}

HRESULT PrepareOutRef(Core& core, IUnknown* object, OutRef& out)
{
    out = OutRef{};
    if (object == nullptr) return S_OK;
    CComPtr<IUnknown> canonical;
    if (const HRESULT hr = object->QueryInterface(IID_IUnknown, canonical.ReceiveVoid()); FAILED(hr)) return hr;
    out.null = false;
    if (auto* proxy = dynamic_cast<CRemoteObject*>(canonical.Get())) {
        out.viaConn = proxy->Conn();
        out.importId = proxy->ImportId();
        out.oid = proxy->LocalOid();
        out.iids = proxy->Iids();
    } else {
        for (const IID& iid : KnownIids()) {
            CComPtr<IUnknown> probe;
            if (SUCCEEDED(canonical->QueryInterface(iid, probe.ReceiveVoid()))) out.iids.push_back(iid);
        }
    }
    out.local = std::make_shared<ProductHolder>(std::move(canonical), core.shared_from_this());
    return S_OK;
}

HRESULT InRef::As(REFIID iid, void** out) const
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (proxy) return proxy->QueryInterface(iid, out);
    if (local) return local->QueryInterface(iid, out);
    return S_OK;
}

void WriteObjRef(Core& core, LoopConn& conn, const OutRef& ref, wire::ObjRef::Builder out)
{
    if (ref.null) return;
    auto iids = out.initIids(static_cast<unsigned>(ref.iids.size()));
    for (unsigned i = 0; i < ref.iids.size(); ++i) iids.set(i, GuidBytes(ref.iids[i]));
    if (ref.viaConn) {
        out.setOid(ref.oid);
        LoopConn* source = core.FindLoopConn(ref.viaConn->id);
        if (source != nullptr) {
            auto it = source->imports.find(ref.importId);
            if (it != source->imports.end()) {
                out.setCap(it->second.castAs<wire::Unknown>());
                return;
            }
        }
        out.setCap(wire::Unknown::Client(KJ_EXCEPTION(DISCONNECTED, "the object's server is gone")));
        return;
    }
    auto& entry = core.loop->exported[ref.local->Identity()];
    if (entry.second++ == 0) entry.first = core.NewId();
    out.setOid(entry.first);
    out.setCap(core.loop->serverSet.add(kj::heap<CStub>(core, conn.shared, ref.local, entry.first, ref.iids)));
}

namespace {
kj::Promise<InRef> ReadObjRefNow(Core& core, LoopConn& conn, wire::ObjRef::Reader ref)
{
    if (!ref.hasCap()) return InRef{};
    auto list = ref.getIids();
    if (list.size() > kMaxIids) RefuseData(*conn.shared, "a reference with " + std::to_string(list.size()) + " interfaces");
    std::vector<IID> iids;
    for (auto bytes : list) {
        IID iid{};
        if (!ReadGuid(bytes, iid)) RefuseData(*conn.shared, "an interface id of " + std::to_string(bytes.size()) + " bytes");
        if (iid != IID_IUnknown && FindRemoteInterface(iid) == nullptr) {
            RefuseData(*conn.shared, "an unknown interface " + Utf16ToUtf8(GuidToString(iid)));
        }
        iids.push_back(iid);
    }
    wire::Unknown::Client cap = ref.getCap();
    const std::uint64_t oid = ref.getOid();
    Core* c = &core;
    std::shared_ptr<ConnShared> shared = conn.shared;
    auto lookup = core.loop->serverSet.getLocalServer(cap);
    return lookup.then([c, shared, cap, oid, iids = std::move(iids)](kj::Maybe<wire::Unknown::Server&> local) mutable -> InRef {
        KJ_IF_MAYBE (server, local) {
            if (auto* stub = dynamic_cast<CStub*>(server)) return InRef{nullptr, stub->Object()};
        }
        LoopConn* lc = c->FindLoopConn(shared->id);
        if (lc == nullptr) kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the connection closed"));
        InRef result;
        std::lock_guard lock(shared->mutex);
        auto it = shared->proxies.find(oid);
        if (it != shared->proxies.end()) {
            it->second->AddRefLocked();
            result.proxy.Attach(it->second);
            return result;
        }
        const std::uint64_t importId = c->NewId();
        auto* proxy = new CRemoteObject(shared, oid, importId, c->NewId(), std::move(iids));
        proxy->AddRefLocked();
        result.proxy.Attach(proxy);
        shared->proxies.emplace(oid, proxy);
        lc->imports.emplace(importId, capnp::Capability::Client(kj::mv(cap)));
        TouchConn(*c, *lc);
        return result;
    });
}
} // namespace

kj::Promise<InRef> ReadObjRef(Core& core, LoopConn& conn, wire::ObjRef::Reader ref)
{
    return kj::evalNow([&]() { return ReadObjRefNow(core, conn, ref); });
}

// ---------------------------------------------------------------------------
// Proxies

CRemoteObject::CRemoteObject(std::shared_ptr<ConnShared> conn, std::uint64_t oid, std::uint64_t importId,
                             std::uint64_t localOid, std::vector<IID> iids)
    : m_conn(std::move(conn)), m_oid(oid), m_importId(importId), m_localOid(localOid), m_iids(std::move(iids))
{
}

CRemoteObject::~CRemoteObject()
{
    const std::uint64_t connId = m_conn->id;
    const std::uint64_t importId = m_importId;
    Core* core = m_conn->core.get();
    std::shared_ptr<Core> keep = m_conn->core;
    core->Post([core, keep, connId, importId]() {
        if (LoopConn* lc = core->FindLoopConn(connId)) {
            lc->imports.erase(importId);
            TouchConn(*core, *lc);
        }
    });
}

HRESULT CRemoteObject::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    if (std::find(m_iids.begin(), m_iids.end(), iid) == m_iids.end()) return E_NOINTERFACE;
    std::lock_guard lock(m_facetMutex);
    FacetBase* facet = nullptr;
    for (auto& [known, f] : m_facets) {
        if (known == iid) facet = f.get();
    }
    if (facet == nullptr) {
        const InterfaceEntry* entry = FindRemoteInterface(iid);
        if (entry == nullptr) return E_NOINTERFACE;
        try {
            m_facets.emplace_back(iid, std::unique_ptr<FacetBase>(entry->makeProxy(*this)));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        facet = m_facets.back().second.get();
    }
    AddRef();
    *object = facet->Interface();
    return S_OK;
}

ULONG CRemoteObject::AddRef()
{
    return m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CRemoteObject::Release()
{
    // The count leaves 1 only under the connection's lock, where lookups add
    // references, so a proxy found in the table is never one being deleted.
    ULONG current = m_refs.load(std::memory_order_relaxed);
    while (current > 1) {
        if (m_refs.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return current - 1;
    }
    {
        std::lock_guard lock(m_conn->mutex);
        const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left != 0) return left;
        auto it = m_conn->proxies.find(m_oid);
        if (it != m_conn->proxies.end() && it->second == this) m_conn->proxies.erase(it);
    }
    delete this;
    return 0;
}

HRESULT CRemoteObject::Call(CallFunction function)
{
    return m_conn->core->Invoke(m_conn, m_importId, std::move(function));
}

// ---------------------------------------------------------------------------
// Stubs

CStub::CStub(Core& core, std::shared_ptr<ConnShared> conn, ProductRef object, std::uint64_t oid, const std::vector<IID>& iids)
    : m_core(core), m_conn(std::move(conn)), m_object(std::move(object)), m_oid(oid)
{
    for (const IID& iid : iids) {
        if (const InterfaceEntry* entry = FindRemoteInterface(iid)) {
            m_facets.emplace_back(entry->typeId, entry->makeStub(*this));
        }
    }
    if (LoopConn* lc = m_core.FindLoopConn(m_conn->id)) {
        ++lc->stubs;
        TouchConn(m_core, *lc);
    }
}

CStub::~CStub()
{
    m_facets.clear();
    if (m_core.loop != nullptr) {
        if (LoopConn* lc = m_core.FindLoopConn(m_conn->id)) {
            --lc->stubs;
            TouchConn(m_core, *lc);
        }
    }
    if (m_core.loop != nullptr && m_object) {
        auto it = m_core.loop->exported.find(m_object->Identity());
        if (it != m_core.loop->exported.end() && it->second.first == m_oid && --it->second.second == 0) {
            m_core.loop->exported.erase(it);
        }
    }
}

capnp::Capability::Server::DispatchCallResult CStub::dispatchCall(
    std::uint64_t interfaceId, std::uint16_t methodId, capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context)
{
    for (auto& [typeId, facet] : m_facets) {
        if (typeId == interfaceId) return facet->dispatchCall(interfaceId, methodId, context);
    }
    return {kj::Promise<void>(KJ_EXCEPTION(UNIMPLEMENTED, "the object does not answer this interface")), false};
}

void CStub::LogRefusal(const char* method, const std::string& why)
{
    PeerLog(*m_conn, PeerLine::BadData, RemotingLogLevel::Warning,
            std::string("Refused a call of ") + method + " from " + m_conn->Describe() + ": " + why);
}

} // namespace plat::remote
