#pragma once
// Shorthands for the proxies and stubs of interface libraries, over the
// remoting layer's RemoteCore.h: one call or one served method in a few lines.
// Included by the interface libraries' sources only.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kj/debug.h>

#include "platform/com/remote/Core.h"
#include "platform/com/remote/RemoteCore.h"

namespace plat::remote::glue {

using namespace plat::remote;

using None = std::monostate;

// Proxy side: build(site) makes the request (on the loop), read(response, out,
// conn) takes the answer into out (on the loop); out is moved to the caller's
// `result` whatever the outcome (left as it was made when the caller stopped
// waiting before the answer came), so callers copy only on success.
template <class Out, class Build, class Read>
HRESULT Call(CRemoteObject& owner, Out& result, Build build, Read read)
{
    auto box = std::make_shared<Out>();
    const HRESULT hr = owner.Call([box, build, read](CallSite& site) mutable {
        auto request = build(site);
        std::shared_ptr<ConnShared> conn = site.Conn().shared;
        return request.send().then([box, read, conn, handOver = site.Answer()](auto&& response) mutable -> HRESULT {
            const HRESULT answer = response.getHr();
            // Read into the loop's own value: the box is the caller's once it
            // has stopped waiting.
            Out value{};
            read(response, value, *conn, answer);
            handOver.Give(answer, [&] { *box = std::move(value); });
            return answer;
        });
    });
    result = std::move(*box);
    return hr;
}

// A call whose answer is its HRESULT only.
template <class Build>
HRESULT CallHr(CRemoteObject& owner, Build build)
{
    None none;
    return Call(owner, none, std::move(build), [](auto&, None&, ConnShared&, HRESULT) {});
}

// An interface pointer to send: prepared on the caller's thread.
inline HRESULT PrepareRef(CRemoteObject& owner, IUnknown* object, std::shared_ptr<OutRef>& ref)
{
    ref = std::make_shared<OutRef>();
    return PrepareOutRef(*owner.Conn()->core, object, *ref);
}

inline capnp::Data::Reader Bytes(const std::uint8_t* data, std::size_t size) { return capnp::Data::Reader(data, size); }

// A record of its exact size from the peer, else its refusal.
template <std::size_t N>
void ReadRecord(ConnShared& conn, capnp::Data::Reader data, std::array<std::uint8_t, N>& out, const char* what)
{
    if (data.size() != N) RefuseData(conn, std::string(what) + " of " + std::to_string(data.size()) + " bytes");
    std::copy(data.begin(), data.end(), out.begin());
}

inline void ReadText(ConnShared& conn, bool has, capnp::Data::Reader data, BSTR& out, const char* what)
{
    if (!ReadBstr(has, data, out)) RefuseData(conn, std::string("a bad ") + what);
}

// Stub side: work(I&) runs on a worker and returns the filler of the results.
template <class I, class Context, class Work>
kj::Promise<void> Serve(CStub& host, Context context, Work work)
{
    ProductRef object = host.Object();
    return Dispatch<Context>(host.GetCore(), host.Conn(), context, [object, work]() mutable -> Filler<Context> {
        CComPtr<I> target;
        object->QueryInterface(I::kIID, target.ReceiveVoid());
        if (!target) return [](auto results, Core&, LoopConn&) { results.setHr(E_NOINTERFACE); };
        return work(*target);
    });
}

// A method whose answer is its HRESULT only.
template <class I, class Context, class Work>
kj::Promise<void> ServeHr(CStub& host, Context context, Work work)
{
    return Serve<I>(host, std::move(context), [work](I& target) mutable -> Filler<Context> {
        const HRESULT hr = work(target);
        return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
    });
}

inline LoopConn& ConnOf(CStub& host)
{
    LoopConn* lc = FindLoopConnOf(host.GetCore(), host.Conn()->id);
    if (lc == nullptr) kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the connection closed"));
    return *lc;
}

// A method with an interface pointer among its parameters: work(I&, InRef).
template <class I, class Context, class Work>
kj::Promise<void> ServeWithRef(CStub& host, Context context, wire::ObjRef::Reader ref, Work work)
{
    CStub* h = &host;
    return ReadObjRef(host.GetCore(), ConnOf(host), ref).then([h, context, work](InRef in) mutable {
        return Serve<I>(*h, context, [work, in](I& target) mutable { return work(target, in); });
    });
}

// A text parameter: false (the call answered with RPC_E_INVALID_DATA and the
// refusal logged) for one the layer refuses.
template <class Context>
bool TakeText(CStub& host, Context& context, const char* method, bool has, capnp::Data::Reader data, BSTR& out)
{
    if (ReadBstr(has, data, out)) return true;
    host.LogRefusal(method, "a text of an odd length or over 1 Mi units");
    context.getResults().setHr(RPC_E_INVALID_DATA);
    return false;
}

// Tells the layer an interface's proxy and stub, under its IID and its schema's id.
template <class I, class Proxy, class Wire, class Stub>
void Register()
{
    RegisterRemoteInterface({I::kIID, capnp::typeId<Wire>(),
                             [](CRemoteObject& owner) -> FacetBase* { return new Proxy(owner); },
                             [](CStub& host) -> kj::Own<capnp::Capability::Server> { return kj::heap<Stub>(host); }});
}

} // namespace plat::remote::glue
