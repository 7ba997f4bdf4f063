#include <algorithm>
#include <mutex>
#include <vector>

#include "kestrovaqx/usage/interfaces/PredictiveControlInterface.capnp.h"
#include "kestrovaqx/usage/interfaces/PredictiveControlInterface.h"
#include "platform/com/remote/ErrorInfoRemote.h"
#include "platform/com/remote/RemoteGlue.h"

namespace {

using namespace plat::remote::glue;
namespace uw = kqx::usagewire;

// The day has 96 slots; a peer asking for more gets 96.
constexpr std::int32_t kSlots = 96;

class CPredictiveControlProxy final : public CProxyFacet<IPredictiveControl> {
public:
    using CProxyFacet::CProxyFacet;

    HRESULT GetIDsOfNames(REFIID, const char16_t* const*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

    HRESULT GetPredictedUsage(std::uint16_t* values, std::int32_t count) override { return Usage<true>(values, count); }
    HRESULT GetCurrentUsage(std::uint16_t* values, std::int32_t count) override { return Usage<false>(values, count); }
    HRESULT get_AdaptiveThreshold(float* value) override
    {
        if (value == nullptr) return E_POINTER;
        float out = 0;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<uw::PredictiveControl>().getAdaptiveThresholdRequest(); },
            [](auto& r, float& o, ConnShared&, HRESULT) { o = r.getValue(); });
        if (SUCCEEDED(hr)) *value = out;
        return hr;
    }
    HRESULT put_AdaptiveThreshold(float value) override
    {
        return CallHr(Owner(), [value](CallSite& site) {
            auto r = site.Cap<uw::PredictiveControl>().putAdaptiveThresholdRequest();
            r.setValue(value);
            return r;
        });
    }
    HRESULT SetPresentationMode(std::int32_t seconds) override
    {
        return CallHr(Owner(), [seconds](CallSite& site) {
            auto r = site.Cap<uw::PredictiveControl>().setPresentationModeRequest();
            r.setSeconds(seconds);
            return r;
        });
    }
    HRESULT GetPresentationModeTimeLeft(std::int32_t* seconds) override
    {
        if (seconds == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            Owner(), out,
            [](CallSite& site) { return site.Cap<uw::PredictiveControl>().getPresentationModeTimeLeftRequest(); },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getSeconds(); });
        if (SUCCEEDED(hr)) *seconds = out;
        return hr;
    }
    HRESULT GetAdaptiveStatus(std::int32_t* status) override
    {
        if (status == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<uw::PredictiveControl>().getAdaptiveStatusRequest(); },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getStatus(); });
        if (SUCCEEDED(hr)) *status = out;
        return hr;
    }

private:
    template <bool predicted>
    HRESULT Usage(std::uint16_t* values, std::int32_t count)
    {
        if (count <= 0) return S_OK;
        if (values == nullptr) return E_POINTER;
        std::vector<std::uint16_t> out;
        const HRESULT hr = Call(
            Owner(), out,
            [count](CallSite& site) {
                auto cap = site.Cap<uw::PredictiveControl>();
                if constexpr (predicted) {
                    auto r = cap.getPredictedUsageRequest();
                    r.setCount(count);
                    return r;
                } else {
                    auto r = cap.getCurrentUsageRequest();
                    r.setCount(count);
                    return r;
                }
            },
            [count](auto& r, std::vector<std::uint16_t>& o, ConnShared& conn, HRESULT) {
                auto list = r.getValues();
                if (list.size() > static_cast<std::uint32_t>(std::min(count, kSlots)))
                    RefuseData(conn, "more usage slots than asked for");
                for (std::uint16_t value : list) o.push_back(value);
            });
        if (SUCCEEDED(hr)) std::copy(out.begin(), out.end(), values);
        return hr;
    }
};

class CPredictiveControlStub final : public uw::PredictiveControl::Server {
public:
    explicit CPredictiveControlStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> getPredictedUsage(GetPredictedUsageContext context) override
    {
        return Usage(context, &IPredictiveControl::GetPredictedUsage);
    }
    kj::Promise<void> getCurrentUsage(GetCurrentUsageContext context) override
    {
        return Usage(context, &IPredictiveControl::GetCurrentUsage);
    }
    kj::Promise<void> getAdaptiveThreshold(GetAdaptiveThresholdContext context) override
    {
        return Serve<IPredictiveControl>(m_host, context, [](IPredictiveControl& o) -> Filler<GetAdaptiveThresholdContext> {
            float value = 0;
            const HRESULT hr = o.get_AdaptiveThreshold(&value);
            return [hr, value](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setValue(value);
            };
        });
    }
    kj::Promise<void> putAdaptiveThreshold(PutAdaptiveThresholdContext context) override
    {
        const float value = context.getParams().getValue();
        return ServeHr<IPredictiveControl>(m_host, context, [value](IPredictiveControl& o) { return o.put_AdaptiveThreshold(value); });
    }
    kj::Promise<void> setPresentationMode(SetPresentationModeContext context) override
    {
        const std::int32_t seconds = context.getParams().getSeconds();
        return ServeHr<IPredictiveControl>(m_host, context, [seconds](IPredictiveControl& o) { return o.SetPresentationMode(seconds); });
    }
    kj::Promise<void> getPresentationModeTimeLeft(GetPresentationModeTimeLeftContext context) override
    {
        return Serve<IPredictiveControl>(m_host, context, [](IPredictiveControl& o) -> Filler<GetPresentationModeTimeLeftContext> {
            std::int32_t seconds = 0;
            const HRESULT hr = o.GetPresentationModeTimeLeft(&seconds);
            return [hr, seconds](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setSeconds(seconds);
            };
        });
    }
    kj::Promise<void> getAdaptiveStatus(GetAdaptiveStatusContext context) override
    {
        return Serve<IPredictiveControl>(m_host, context, [](IPredictiveControl& o) -> Filler<GetAdaptiveStatusContext> {
            std::int32_t status = 0;
            const HRESULT hr = o.GetAdaptiveStatus(&status);
            return [hr, status](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setStatus(status);
            };
        });
    }

private:
    template <class Context>
    kj::Promise<void> Usage(Context context, HRESULT (IPredictiveControl::*method)(std::uint16_t*, std::int32_t))
    {
        const std::int32_t count = std::clamp(context.getParams().getCount(), 0, kSlots);
        return Serve<IPredictiveControl>(m_host, context, [method, count](IPredictiveControl& o) -> Filler<Context> {
            auto values = std::make_shared<std::vector<std::uint16_t>>(static_cast<std::size_t>(count));
            const HRESULT hr = (o.*method)(values->data(), count);
            return [hr, values](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (FAILED(hr)) return;
                auto list = results.initValues(static_cast<unsigned>(values->size()));
                for (unsigned i = 0; i < values->size(); ++i) list.set(i, (*values)[i]);
            };
        });
    }

    CStub& m_host;
};

} // namespace

void RegisterPredictiveControlInterfaces()
{
    static std::once_flag once;
    std::call_once(once, [] {
        plat::remote::RegisterErrorInfoInterfaces();
        RegisterRemoteInterface(
            {IPredictiveControl::kIID, capnp::typeId<uw::PredictiveControl>(),
             [](CRemoteObject& owner) -> FacetBase* { return new CPredictiveControlProxy(owner); },
             [](CStub& host) -> kj::Own<capnp::Capability::Server> { return kj::heap<CPredictiveControlStub>(host); }});
    });
}
