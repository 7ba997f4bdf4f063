#include "platform/com/remote/ErrorInfoRemote.h"

#include <mutex>

#include "platform/com/ErrorInfo.capnp.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/remote/RemoteCore.h"

namespace plat::remote {

namespace {

class CSupportErrorInfoProxy final : public CProxyFacet<ISupportErrorInfo> {
public:
    using CProxyFacet::CProxyFacet;

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override
    {
        const GUID asked = iid;
        return Owner().Call([asked](CallSite& site) {
            auto request = site.Cap<wire::SupportErrorInfo>().interfaceSupportsErrorInfoRequest();
            request.setIid(GuidBytes(asked));
            return request.send().then([](auto&& response) { return static_cast<HRESULT>(response.getHr()); });
        });
    }
};

class CSupportErrorInfoStub final : public wire::SupportErrorInfo::Server {
public:
    explicit CSupportErrorInfoStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> interfaceSupportsErrorInfo(InterfaceSupportsErrorInfoContext context) override
    {
        GUID iid{};
        if (!ReadGuid(context.getParams().getIid(), iid)) {
            m_host.LogRefusal("InterfaceSupportsErrorInfo", "a GUID of the wrong size");
            context.getResults().setHr(RPC_E_INVALID_DATA);
            return kj::READY_NOW;
        }
        ProductRef object = m_host.Object();
        return Dispatch<InterfaceSupportsErrorInfoContext>(
            m_host.GetCore(), m_host.Conn(), context, [object, iid]() -> Filler<InterfaceSupportsErrorInfoContext> {
                CComPtr<ISupportErrorInfo> target;
                object->QueryInterface(ISupportErrorInfo::kIID, target.ReceiveVoid());
                const HRESULT hr = target ? target->InterfaceSupportsErrorInfo(iid) : E_NOINTERFACE;
                return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
            });
    }

private:
    CStub& m_host;
};

} // namespace

void RegisterErrorInfoInterfaces()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterRemoteInterface({ISupportErrorInfo::kIID, capnp::typeId<wire::SupportErrorInfo>(),
                                 [](CRemoteObject& owner) -> FacetBase* { return new CSupportErrorInfoProxy(owner); },
                                 [](CStub& host) -> kj::Own<capnp::Capability::Server> {
                                     return kj::heap<CSupportErrorInfoStub>(host);
                                 }});
    });
}

} // namespace plat::remote
