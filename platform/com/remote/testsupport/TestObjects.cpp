#include "platform/com/remote/testsupport/TestObjects.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/com/remote/Core.h"
#include "platform/com/remote/testsupport/TestObjects.capnp.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::remote::testing {

namespace tw = plat::remote::testwire;

namespace {

template <class I>
CComPtr<I> As(const ProductRef& object)
{
    CComPtr<I> p;
    object->QueryInterface(I::kIID, p.ReceiveVoid());
    return p;
}

LoopConn& ConnOf(CStub& host)
{
    LoopConn* lc = FindLoopConnOf(host.GetCore(), host.Conn()->id);
    if (lc == nullptr) kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the connection closed"));
    return *lc;
}

// ---------------------------------------------------------------------------
// Proxies

class CTestObjectProxy final : public CProxyFacet<ITestObject> {
public:
    using CProxyFacet::CProxyFacet;

    HRESULT Add(LONG a, LONG b, LONG* sum) override
    {
        if (sum == nullptr) return E_POINTER;
        auto out = std::make_shared<LONG>(0);
        const HRESULT hr = Owner().Call([a, b, out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().addRequest();
            request.setA(a);
            request.setB(b);
            return request.send().then([out, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                const LONG value = response.getSum();
                handOver.Give(answer, [&] { *out = value; });
                return answer;
            });
        });
        *sum = *out;
        return hr;
    }

    HRESULT Echo(const BSTR& text, BSTR* result) override
    {
        if (result == nullptr) return E_POINTER;
        auto out = std::make_shared<BSTR>();
        const HRESULT hr = Owner().Call([text, out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().echoRequest();
            if (!text.IsNull()) request.setText(BstrBytes(text));
            std::shared_ptr<ConnShared> conn = site.Conn().shared;
            return request.send().then([out, conn, handOver = site.Answer()](auto&& response) {
                BSTR value;
                if (!ReadBstr(response.hasText(), response.getText(), value)) RefuseData(*conn, "a bad text");
                const HRESULT answer = response.getHr();
                handOver.Give(answer, [&] { *out = std::move(value); });
                return answer;
            });
        });
        *result = SUCCEEDED(hr) ? std::move(*out) : BSTR();
        return hr;
    }

    HRESULT EchoGuid(REFGUID guid, GUID* result) override
    {
        if (result == nullptr) return E_POINTER;
        auto out = std::make_shared<GUID>();
        const GUID in = guid;
        const HRESULT hr = Owner().Call([in, out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().echoGuidRequest();
            request.setGuid(GuidBytes(in));
            std::shared_ptr<ConnShared> conn = site.Conn().shared;
            return request.send().then([out, conn, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                GUID value{};
                if (SUCCEEDED(answer) && !ReadGuid(response.getGuid(), value)) RefuseData(*conn, "a bad GUID");
                handOver.Give(answer, [&] { *out = value; });
                return answer;
            });
        });
        *result = *out;
        return hr;
    }

    HRESULT Wait(DWORD milliseconds) override
    {
        return Owner().Call([milliseconds](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().waitRequest();
            request.setMilliseconds(milliseconds);
            return request.send().then([](auto&& response) { return static_cast<HRESULT>(response.getHr()); });
        });
    }

    HRESULT Nest(ITestCallback* callback, LONG depth, LONG* levels) override
    {
        if (levels == nullptr) return E_POINTER;
        auto ref = std::make_shared<OutRef>();
        if (const HRESULT hr = PrepareOutRef(*Owner().Conn()->core, callback, *ref); FAILED(hr)) return hr;
        auto out = std::make_shared<LONG>(0);
        const HRESULT hr = Owner().Call([ref, depth, out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().nestRequest();
            WriteObjRef(site.GetCore(), site.Conn(), *ref, request.initCallback());
            request.setDepth(depth);
            return request.send().then([out, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                const LONG value = response.getLevels();
                handOver.Give(answer, [&] { *out = value; });
                return answer;
            });
        });
        *levels = *out;
        return hr;
    }

    HRESULT GetChild(ITestObject** child) override
    {
        if (child == nullptr) return E_POINTER;
        *child = nullptr;
        auto out = std::make_shared<InRef>();
        const HRESULT hr = Owner().Call([out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().getChildRequest();
            Core* core = &site.GetCore();
            LoopConn* lc = &site.Conn();
            return request.send().then([out, core, lc, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                return ReadObjRef(*core, *lc, response.getChild()).then([out, answer, handOver](InRef ref) {
                    handOver.Give(answer, [&] { *out = std::move(ref); });
                    return answer;
                });
            });
        });
        if (FAILED(hr)) return hr;
        if (const HRESULT qi = out->As(ITestObject::kIID, reinterpret_cast<void**>(child)); FAILED(qi)) return qi;
        return hr;
    }

    HRESULT IsSelf(IUnknown* other, BOOL* same) override
    {
        if (same == nullptr) return E_POINTER;
        auto ref = std::make_shared<OutRef>();
        if (const HRESULT hr = PrepareOutRef(*Owner().Conn()->core, other, *ref); FAILED(hr)) return hr;
        auto out = std::make_shared<bool>(false);
        const HRESULT hr = Owner().Call([ref, out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().isSelfRequest();
            WriteObjRef(site.GetCore(), site.Conn(), *ref, request.initOther());
            return request.send().then([out, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                const bool value = response.getSame();
                handOver.Give(answer, [&] { *out = value; });
                return answer;
            });
        });
        *same = *out ? 1 : 0;
        return hr;
    }

    HRESULT Caller(DWORD* uid, DWORD* gid, LONG* pid, BOOL* admin) override
    {
        if (!uid || !gid || !pid || !admin) return E_POINTER;
        struct Answer {
            DWORD uid = 0, gid = 0;
            LONG pid = 0;
            bool admin = false;
        };
        auto out = std::make_shared<Answer>();
        const HRESULT hr = Owner().Call([out](CallSite& site) {
            return site.Cap<tw::TestObject>().callerRequest().send().then([out, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                const Answer caller{response.getUid(), response.getGid(), response.getPid(), response.getAdmin()};
                handOver.Give(answer, [&] { *out = caller; });
                return answer;
            });
        });
        *uid = out->uid;
        *gid = out->gid;
        *pid = out->pid;
        *admin = out->admin ? 1 : 0;
        return hr;
    }

    HRESULT Blob(const std::vector<BYTE>& bytes, DWORD* size) override
    {
        if (size == nullptr) return E_POINTER;
        auto out = std::make_shared<DWORD>(0);
        // Copied: a caller past its deadline returns before the loop may build the request.
        auto data = std::make_shared<std::vector<BYTE>>(bytes);
        const HRESULT hr = Owner().Call([data, out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().blobRequest();
            request.setBytes(capnp::Data::Reader(data->data(), data->size()));
            return request.send().then([out, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                const DWORD value = response.getSize();
                handOver.Give(answer, [&] { *out = value; });
                return answer;
            });
        });
        *size = *out;
        return hr;
    }

    HRESULT Chain(LONG links, LONG* counted) override
    {
        if (counted == nullptr) return E_POINTER;
        auto out = std::make_shared<LONG>(0);
        const HRESULT hr = Owner().Call([links, out](CallSite& site) {
            auto request = site.Cap<tw::TestObject>().chainRequest();
            if (links > 0) {
                auto link = request.initChain();
                for (LONG i = 1; i < links; ++i) link = link.initNext();
            }
            return request.send().then([out, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                const LONG value = response.getLinks();
                handOver.Give(answer, [&] { *out = value; });
                return answer;
            });
        });
        *counted = *out;
        return hr;
    }
};

class CTestCallbackProxy final : public CProxyFacet<ITestCallback> {
public:
    using CProxyFacet::CProxyFacet;

    HRESULT Invoke(ITestObject* target, LONG depth, LONG* levels) override
    {
        if (levels == nullptr) return E_POINTER;
        auto ref = std::make_shared<OutRef>();
        if (const HRESULT hr = PrepareOutRef(*Owner().Conn()->core, target, *ref); FAILED(hr)) return hr;
        auto out = std::make_shared<LONG>(0);
        const HRESULT hr = Owner().Call([ref, depth, out](CallSite& site) {
            auto request = site.Cap<tw::TestCallback>().invokeRequest();
            WriteObjRef(site.GetCore(), site.Conn(), *ref, request.initTarget());
            request.setDepth(depth);
            return request.send().then([out, handOver = site.Answer()](auto&& response) {
                const HRESULT answer = response.getHr();
                const LONG value = response.getLevels();
                handOver.Give(answer, [&] { *out = value; });
                return answer;
            });
        });
        *levels = *out;
        return hr;
    }
};

// ---------------------------------------------------------------------------
// Stubs

class CTestObjectStub final : public tw::TestObject::Server {
public:
    explicit CTestObjectStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> add(AddContext context) override
    {
        auto params = context.getParams();
        const LONG a = params.getA();
        const LONG b = params.getB();
        ProductRef object = m_host.Object();
        return Dispatch<AddContext>(m_host.GetCore(), m_host.Conn(), context, [object, a, b]() -> Filler<AddContext> {
            LONG sum = 0;
            const HRESULT hr = As<ITestObject>(object)->Add(a, b, &sum);
            return [hr, sum](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setSum(sum);
            };
        });
    }

    kj::Promise<void> echo(EchoContext context) override
    {
        auto params = context.getParams();
        BSTR text;
        if (!ReadBstr(params.hasText(), params.getText(), text)) {
            m_host.LogRefusal("Echo", "a text of an odd length or over 1 Mi units");
            context.getResults().setHr(RPC_E_INVALID_DATA);
            return kj::READY_NOW;
        }
        ProductRef object = m_host.Object();
        return Dispatch<EchoContext>(m_host.GetCore(), m_host.Conn(), context, [object, text]() -> Filler<EchoContext> {
            BSTR out;
            const HRESULT hr = As<ITestObject>(object)->Echo(text, &out);
            return [hr, out](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (SUCCEEDED(hr) && !out.IsNull()) results.setText(BstrBytes(out));
            };
        });
    }

    kj::Promise<void> echoGuid(EchoGuidContext context) override
    {
        GUID guid{};
        if (!ReadGuid(context.getParams().getGuid(), guid)) {
            m_host.LogRefusal("EchoGuid", "a GUID of " + std::to_string(context.getParams().getGuid().size()) + " bytes");
            context.getResults().setHr(RPC_E_INVALID_DATA);
            return kj::READY_NOW;
        }
        ProductRef object = m_host.Object();
        return Dispatch<EchoGuidContext>(m_host.GetCore(), m_host.Conn(), context, [object, guid]() -> Filler<EchoGuidContext> {
            GUID out{};
            const HRESULT hr = As<ITestObject>(object)->EchoGuid(guid, &out);
            return [hr, out](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setGuid(GuidBytes(out));
            };
        });
    }

    kj::Promise<void> wait(WaitContext context) override
    {
        const DWORD milliseconds = context.getParams().getMilliseconds();
        ProductRef object = m_host.Object();
        return Dispatch<WaitContext>(m_host.GetCore(), m_host.Conn(), context, [object, milliseconds]() -> Filler<WaitContext> {
            const HRESULT hr = As<ITestObject>(object)->Wait(milliseconds);
            return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
        });
    }

    kj::Promise<void> nest(NestContext context) override
    {
        auto params = context.getParams();
        const LONG depth = params.getDepth();
        ProductRef object = m_host.Object();
        CStub* host = &m_host;
        return ReadObjRef(m_host.GetCore(), ConnOf(m_host), params.getCallback())
            .then([host, context, object, depth](InRef callback) mutable {
                return Dispatch<NestContext>(host->GetCore(), host->Conn(), context, [object, callback, depth]() -> Filler<NestContext> {
                    CComPtr<ITestCallback> cb;
                    HRESULT hr = callback.As(cb);
                    LONG levels = 0;
                    if (SUCCEEDED(hr)) hr = As<ITestObject>(object)->Nest(cb.Get(), depth, &levels);
                    return [hr, levels](auto results, Core&, LoopConn&) {
                        results.setHr(hr);
                        results.setLevels(levels);
                    };
                });
            });
    }

    kj::Promise<void> getChild(GetChildContext context) override
    {
        ProductRef object = m_host.Object();
        return Dispatch<GetChildContext>(m_host.GetCore(), m_host.Conn(), context, [object]() -> Filler<GetChildContext> {
            CComPtr<ITestObject> child;
            HRESULT hr = As<ITestObject>(object)->GetChild(child.Receive());
            auto ref = std::make_shared<OutRef>();
            if (SUCCEEDED(hr)) hr = PrepareOutRef(*object->GetCore(), child.Get(), *ref);
            return [hr, ref](auto results, Core& core, LoopConn& lc) {
                results.setHr(hr);
                if (SUCCEEDED(hr)) WriteObjRef(core, lc, *ref, results.initChild());
            };
        });
    }

    kj::Promise<void> isSelf(IsSelfContext context) override
    {
        ProductRef object = m_host.Object();
        CStub* host = &m_host;
        return ReadObjRef(m_host.GetCore(), ConnOf(m_host), context.getParams().getOther())
            .then([host, context, object](InRef other) mutable {
                return Dispatch<IsSelfContext>(host->GetCore(), host->Conn(), context, [object, other]() -> Filler<IsSelfContext> {
                    CComPtr<IUnknown> unknown;
                    HRESULT hr = other.As(unknown);
                    BOOL same = 0;
                    if (SUCCEEDED(hr)) hr = As<ITestObject>(object)->IsSelf(unknown.Get(), &same);
                    return [hr, same](auto results, Core&, LoopConn&) {
                        results.setHr(hr);
                        results.setSame(same != 0);
                    };
                });
            });
    }

    kj::Promise<void> caller(CallerContext context) override
    {
        ProductRef object = m_host.Object();
        return Dispatch<CallerContext>(m_host.GetCore(), m_host.Conn(), context, [object]() -> Filler<CallerContext> {
            DWORD uid = 0, gid = 0;
            LONG pid = 0;
            BOOL admin = 0;
            const HRESULT hr = As<ITestObject>(object)->Caller(&uid, &gid, &pid, &admin);
            return [=](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setUid(uid);
                results.setGid(gid);
                results.setPid(pid);
                results.setAdmin(admin != 0);
            };
        });
    }

    kj::Promise<void> blob(BlobContext context) override
    {
        auto bytes = context.getParams().getBytes();
        auto copy = std::make_shared<std::vector<BYTE>>(bytes.begin(), bytes.end());
        context.releaseParams();
        ProductRef object = m_host.Object();
        return Dispatch<BlobContext>(m_host.GetCore(), m_host.Conn(), context, [object, copy]() -> Filler<BlobContext> {
            DWORD size = 0;
            const HRESULT hr = As<ITestObject>(object)->Blob(*copy, &size);
            return [hr, size](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setSize(size);
            };
        });
    }

    kj::Promise<void> chain(ChainContext context) override
    {
        LONG links = 0;
        if (context.getParams().hasChain()) {
            for (auto link = context.getParams().getChain();; link = link.getNext()) {
                ++links;
                if (!link.hasNext()) break;
            }
        }
        context.releaseParams();
        ProductRef object = m_host.Object();
        return Dispatch<ChainContext>(m_host.GetCore(), m_host.Conn(), context, [object, links]() -> Filler<ChainContext> {
            LONG counted = 0;
            const HRESULT hr = As<ITestObject>(object)->Chain(links, &counted);
            return [hr, counted](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setLinks(counted);
            };
        });
    }

private:
    CStub& m_host;
};

class CTestCallbackStub final : public tw::TestCallback::Server {
public:
    explicit CTestCallbackStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> invoke(InvokeContext context) override
    {
        auto params = context.getParams();
        const LONG depth = params.getDepth();
        ProductRef object = m_host.Object();
        CStub* host = &m_host;
        return ReadObjRef(m_host.GetCore(), ConnOf(m_host), params.getTarget())
            .then([host, context, object, depth](InRef target) mutable {
                return Dispatch<InvokeContext>(host->GetCore(), host->Conn(), context, [object, target, depth]() -> Filler<InvokeContext> {
                    CComPtr<ITestObject> t;
                    HRESULT hr = target.As(t);
                    LONG levels = 0;
                    if (SUCCEEDED(hr)) hr = As<ITestCallback>(object)->Invoke(t.Get(), depth, &levels);
                    return [hr, levels](auto results, Core&, LoopConn&) {
                        results.setHr(hr);
                        results.setLevels(levels);
                    };
                });
            });
    }

private:
    CStub& m_host;
};

std::mutex g_waitMutex;
std::condition_variable_any g_waitCv;

} // namespace

void RegisterTestInterfaces()
{
    RegisterRemoteInterface({ITestObject::kIID, capnp::typeId<tw::TestObject>(),
                             [](CRemoteObject& owner) -> FacetBase* { return new CTestObjectProxy(owner); },
                             [](CStub& host) -> kj::Own<capnp::Capability::Server> { return kj::heap<CTestObjectStub>(host); }});
    RegisterRemoteInterface({ITestCallback::kIID, capnp::typeId<tw::TestCallback>(),
                             [](CRemoteObject& owner) -> FacetBase* { return new CTestCallbackProxy(owner); },
                             [](CStub& host) -> kj::Own<capnp::Capability::Server> { return kj::heap<CTestCallbackStub>(host); }});
}

TestServerState& ServerState()
{
    static TestServerState state;
    return state;
}

CTestObject::CTestObject()
{
    ++ServerState().live;
    ServerState().created.Increment();
}

CTestObject::~CTestObject()
{
    --ServerState().live;
    ServerState().destroyed.Increment();
}

HRESULT CTestObject::Add(LONG a, LONG b, LONG* sum)
{
    ++ServerState().calls;
    *sum = a + b;
    return S_OK;
}

HRESULT CTestObject::Echo(const BSTR& text, BSTR* out)
{
    ++ServerState().calls;
    *out = text;
    return S_OK;
}

HRESULT CTestObject::EchoGuid(REFGUID guid, GUID* out)
{
    ++ServerState().calls;
    *out = guid;
    return S_OK;
}

HRESULT CTestObject::Wait(DWORD milliseconds)
{
    ++ServerState().calls;
    RemoteCallContext context;
    std::stop_token stop;
    if (SUCCEEDED(CoGetCallContext(&context))) stop = context.stop;
    std::unique_lock lock(g_waitMutex);
    ServerState().waitsStarted.Increment();
    if (const int fd = ServerState().waitNoticeFd.load(); fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "w", 1);
    }
    const bool stopped = g_waitCv.wait_for(lock, stop, std::chrono::milliseconds(milliseconds), [] { return false; }) ||
                         stop.stop_requested();
    if (stopped) ServerState().waitsCancelled.Increment();
    return stopped ? S_FALSE : S_OK;
}

HRESULT CTestObject::Nest(ITestCallback* callback, LONG depth, LONG* levels)
{
    ++ServerState().calls;
    if (callback == nullptr) return E_POINTER;
    LONG inner = 0;
    const HRESULT hr = callback->Invoke(this, depth, &inner);
    *levels = inner + 1;
    return hr;
}

HRESULT CTestObject::GetChild(ITestObject** child)
{
    ++ServerState().calls;
    return CComPtr<ITestObject>(MakeComObject<CTestObject>().Get()).CopyTo(child);
}

HRESULT CTestObject::IsSelf(IUnknown* other, BOOL* same)
{
    ++ServerState().calls;
    CComPtr<IUnknown> mine;
    QueryInterface(IID_IUnknown, mine.ReceiveVoid());
    *same = (other != nullptr && other == mine.Get()) ? 1 : 0;
    return S_OK;
}

HRESULT CTestObject::Caller(DWORD* uid, DWORD* gid, LONG* pid, BOOL* admin)
{
    ++ServerState().calls;
    RemoteCallContext context;
    if (const HRESULT hr = CoGetCallContext(&context); FAILED(hr)) return hr;
    *uid = context.uid;
    *gid = context.gid;
    *pid = context.pid;
    *admin = context.IsAdministrator() ? 1 : 0;
    return S_OK;
}

namespace {
std::mutex g_blobMutex;
std::condition_variable g_blobCv;
bool g_holdBlobs = false;
int g_blobReleases = 0;
} // namespace

void TestServerState::HoldBlobs(bool hold)
{
    {
        std::lock_guard lock(g_blobMutex);
        g_holdBlobs = hold;
        g_blobReleases = 0;
    }
    g_blobCv.notify_all();
}

void TestServerState::ReleaseOneBlob()
{
    {
        std::lock_guard lock(g_blobMutex);
        ++g_blobReleases;
    }
    g_blobCv.notify_all();
}

HRESULT CTestObject::Blob(const std::vector<BYTE>& bytes, DWORD* size)
{
    ++ServerState().calls;
    std::unique_lock lock(g_blobMutex);
    if (g_holdBlobs) {
        ServerState().blobsHeld.Increment();
        g_blobCv.wait(lock, [] { return !g_holdBlobs || g_blobReleases > 0; });
        if (g_holdBlobs) --g_blobReleases;
    }
    *size = static_cast<DWORD>(bytes.size());
    return S_OK;
}

HRESULT CTestObject::Chain(LONG links, LONG* counted)
{
    ++ServerState().calls;
    *counted = links;
    return S_OK;
}

HRESULT CTestCallback::Invoke(ITestObject* target, LONG depth, LONG* levels)
{
    *levels = 0;
    if (depth <= 0) return S_OK;
    if (target == nullptr) return E_POINTER;
    return target->Nest(this, depth - 1, levels);
}

void RegisterTestClasses()
{
    for (const CLSID& clsid : {CLSID_TestObject, CLSID_Unserved}) {
        HKEY key = nullptr;
        RegCreateKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\" + GuidToString(clsid), 0, KEY_ALL_ACCESS, &key, nullptr);
        const std::u16string appId = GuidToString(APPID_TestServer);
        RegSetValueEx(key, u"AppID", REG_SZ, reinterpret_cast<const BYTE*>(appId.c_str()),
                      static_cast<DWORD>((appId.size() + 1) * 2));
        RegCloseKey(key);
    }
}

std::string TestServerSocketPath() { return StatePath("com/" + Utf16ToUtf8(GuidToString(APPID_TestServer))); }

} // namespace plat::remote::testing
