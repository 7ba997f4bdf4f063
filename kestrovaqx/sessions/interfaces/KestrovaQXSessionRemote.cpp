#include <mutex>

#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/interfaces/KestrovaQXSession.capnp.h"
#include "platform/com/remote/RemoteGlue.h"

namespace {

using namespace plat::remote::glue;
namespace sw = kqx::sessionwire;

// A session's wake-up configuration touches a handful of devices.
constexpr unsigned kMaxDeviceIds = 4096;

class CKestrovaQXSessionProxy final : public CProxyFacet<IKestrovaQXSession> {
public:
    using CProxyFacet::CProxyFacet;
    HRESULT NoOpA() override { return S_OK; }
    HRESULT NoOpB() override { return S_OK; }
    HRESULT FreeBuffer(void*) override { return E_NOTIMPL; }
    HRESULT NotImplementedA() override { return E_NOTIMPL; }
    HRESULT Ping() override
    {
        return CallHr(Owner(), [](CallSite& site) { return site.Cap<sw::KestrovaQXSession>().pingRequest(); });
    }
    HRESULT Quit() override
    {
        return CallHr(Owner(), [](CallSite& site) { return site.Cap<sw::KestrovaQXSession>().quitRequest(); });
    }
    HRESULT SetSessionNotify(IUnknown* service) override
    {
        return SendRef(service, [](CallSite& site, const OutRef& ref) {
            auto r = site.Cap<sw::KestrovaQXSession>().setSessionNotifyRequest();
            WriteObjRef(site.GetCore(), site.Conn(), ref, r.initService());
            return r;
        });
    }
    HRESULT OnConfigurationChanged(IUnknown* scripts) override
    {
        return SendRef(scripts, [](CallSite& site, const OutRef& ref) {
            auto r = site.Cap<sw::KestrovaQXSession>().onConfigurationChangedRequest();
            WriteObjRef(site.GetCore(), site.Conn(), ref, r.initScripts());
            return r;
        });
    }
    HRESULT OnStateChange(IUnknown* instance) override
    {
        return SendRef(instance, [](CallSite& site, const OutRef& ref) {
            auto r = site.Cap<sw::KestrovaQXSession>().onStateChangeRequest();
            WriteObjRef(site.GetCore(), site.Conn(), ref, r.initInstance());
            return r;
        });
    }
    HRESULT GetLastDocumentSaveTime(std::int32_t* found, FILETIME* time) override
    {
        if (found == nullptr || time == nullptr) return E_POINTER;
        std::pair<std::int32_t, FILETIME> out{};
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<sw::KestrovaQXSession>().getLastDocumentSaveTimeRequest(); },
            [](auto& r, std::pair<std::int32_t, FILETIME>& o, ConnShared&, HRESULT) { o = {r.getFound(), r.getTime()}; });
        if (SUCCEEDED(hr)) {
            *found = out.first;
            *time = out.second;
        }
        return hr;
    }
    HRESULT GetSavedDocuments(IUnknown** documents) override
    {
        if (documents == nullptr) return E_POINTER;
        *documents = nullptr;
        return E_NOTIMPL;
    }
    HRESULT NotImplementedB(IUnknown*, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        return E_NOTIMPL;
    }
    HRESULT RestoreSavedDocument(IUnknown* document) override
    {
        if (document == nullptr) return E_POINTER;
        return SendRef(document, [](CallSite& site, const OutRef& ref) {
            auto r = site.Cap<sw::KestrovaQXSession>().restoreSavedDocumentRequest();
            WriteObjRef(site.GetCore(), site.Conn(), ref, r.initDocument());
            return r;
        });
    }
    HRESULT NotImplementedC(void* pointer) override { return pointer == nullptr ? E_POINTER : E_NOTIMPL; }
    HRESULT SetShowTBNI(std::int32_t show) override
    {
        return CallHr(Owner(), [show](CallSite& site) {
            auto r = site.Cap<sw::KestrovaQXSession>().setShowTBNIRequest();
            r.setShow(show);
            return r;
        });
    }
    HRESULT SetUsername(const BSTR& name) override
    {
        const BSTR copy = name;
        return CallHr(Owner(), [copy](CallSite& site) {
            auto r = site.Cap<sw::KestrovaQXSession>().setUsernameRequest();
            if (!copy.IsNull()) r.setName(BstrBytes(copy));
            return r;
        });
    }
    HRESULT RequestSessionWakeSetting(std::int16_t keyboard, std::int16_t mouse, std::int16_t nic1, std::int16_t nic2,
                                      std::int16_t nic3, std::unique_ptr<SAFEARRAY>* deviceIds) override
    {
        if (deviceIds == nullptr) return E_POINTER;
        deviceIds->reset();
        struct Answer {
            bool hasArray = false;
            std::vector<BSTR> ids;
        } out;
        const std::array<std::int16_t, 5> choices{keyboard, mouse, nic1, nic2, nic3};
        const HRESULT hr = Call(
            Owner(), out,
            [choices](CallSite& site) {
                auto r = site.Cap<sw::KestrovaQXSession>().requestSessionWakeSettingRequest();
                auto list = r.initChoices(static_cast<unsigned>(choices.size()));
                for (unsigned i = 0; i < choices.size(); ++i) list.set(i, choices[i]);
                return r;
            },
            [](auto& r, Answer& o, ConnShared& conn, HRESULT) {
                o.hasArray = r.getHasArray();
                auto items = r.getDeviceIds();
                if (items.size() > kMaxDeviceIds) RefuseData(conn, "too many device ids");
                for (auto item : items) {
                    BSTR text;
                    ReadText(conn, true, item, text, "device id");
                    o.ids.push_back(std::move(text));
                }
            });
        if (out.hasArray) {
            auto array = plat::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(out.ids.size()));
            for (std::size_t i = 0; i < out.ids.size(); ++i)
                array->PutElement(static_cast<LONG>(i), VARIANT::FromBstr(out.ids[i]));
            *deviceIds = std::move(array);
        }
        return hr;
    }
    HRESULT GetDocStorePath(BSTR* path) override
    {
        if (path == nullptr) return E_POINTER;
        BSTR out;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<sw::KestrovaQXSession>().getDocStorePathRequest(); },
            [](auto& r, BSTR& o, ConnShared& conn, HRESULT answer) {
                if (SUCCEEDED(answer)) ReadText(conn, r.hasPath(), r.getPath(), o, "folder");
            });
        if (SUCCEEDED(hr)) *path = std::move(out);
        return hr;
    }

private:
    template <class Build>
    HRESULT SendRef(IUnknown* object, Build build)
    {
        std::shared_ptr<OutRef> ref;
        if (const HRESULT hr = PrepareRef(Owner(), object, ref); FAILED(hr)) return hr;
        return CallHr(Owner(), [ref, build](CallSite& site) { return build(site, *ref); });
    }
};

class CKestrovaQXSessionStub final : public sw::KestrovaQXSession::Server {
public:
    explicit CKestrovaQXSessionStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> ping(PingContext context) override
    {
        return ServeHr<IKestrovaQXSession>(m_host, context, [](IKestrovaQXSession& o) { return o.Ping(); });
    }
    kj::Promise<void> quit(QuitContext context) override
    {
        return ServeHr<IKestrovaQXSession>(m_host, context, [](IKestrovaQXSession& o) { return o.Quit(); });
    }
    kj::Promise<void> setSessionNotify(SetSessionNotifyContext context) override
    {
        return WithRef(context, context.getParams().getService(),
                       [](IKestrovaQXSession& o, IUnknown* p) { return o.SetSessionNotify(p); });
    }
    kj::Promise<void> onConfigurationChanged(OnConfigurationChangedContext context) override
    {
        return WithRef(context, context.getParams().getScripts(),
                       [](IKestrovaQXSession& o, IUnknown* p) { return o.OnConfigurationChanged(p); });
    }
    kj::Promise<void> onStateChange(OnStateChangeContext context) override
    {
        return WithRef(context, context.getParams().getInstance(),
                       [](IKestrovaQXSession& o, IUnknown* p) { return o.OnStateChange(p); });
    }
    kj::Promise<void> restoreSavedDocument(RestoreSavedDocumentContext context) override
    {
        return WithRef(context, context.getParams().getDocument(),
                       [](IKestrovaQXSession& o, IUnknown* p) { return o.RestoreSavedDocument(p); });
    }
    kj::Promise<void> getLastDocumentSaveTime(GetLastDocumentSaveTimeContext context) override
    {
        return Serve<IKestrovaQXSession>(m_host, context,
                                         [](IKestrovaQXSession& o) -> Filler<GetLastDocumentSaveTimeContext> {
                                             std::int32_t found = 0;
                                             FILETIME time = 0;
                                             const HRESULT hr = o.GetLastDocumentSaveTime(&found, &time);
                                             return [hr, found, time](auto results, Core&, LoopConn&) {
                                                 results.setHr(hr);
                                                 results.setFound(found);
                                                 results.setTime(time);
                                             };
                                         });
    }
    kj::Promise<void> setShowTBNI(SetShowTBNIContext context) override
    {
        const std::int32_t show = context.getParams().getShow();
        return ServeHr<IKestrovaQXSession>(m_host, context, [show](IKestrovaQXSession& o) { return o.SetShowTBNI(show); });
    }
    kj::Promise<void> setUsername(SetUsernameContext context) override
    {
        auto params = context.getParams();
        BSTR name;
        if (!TakeText(m_host, context, "SetUsername", params.hasName(), params.getName(), name)) return kj::READY_NOW;
        return ServeHr<IKestrovaQXSession>(m_host, context, [name](IKestrovaQXSession& o) { return o.SetUsername(name); });
    }
    kj::Promise<void> requestSessionWakeSetting(RequestSessionWakeSettingContext context) override
    {
        auto list = context.getParams().getChoices();
        if (list.size() != 5) {
            m_host.LogRefusal("RequestSessionWakeSetting", "not five choices");
            context.getResults().setHr(RPC_E_INVALID_DATA);
            return kj::READY_NOW;
        }
        const std::array<std::int16_t, 5> c{list[0], list[1], list[2], list[3], list[4]};
        return Serve<IKestrovaQXSession>(m_host, context,
                                         [c](IKestrovaQXSession& o) -> Filler<RequestSessionWakeSettingContext> {
                                             std::unique_ptr<SAFEARRAY> array;
                                             HRESULT hr = o.RequestSessionWakeSetting(c[0], c[1], c[2], c[3], c[4], &array);
                                             std::vector<BSTR> ids;
                                             const bool has = array != nullptr;
                                             if (has) {
                                                 for (LONG i = array->LBound(); i <= array->UBound(); ++i) {
                                                     VARIANT v;
                                                     if (FAILED(array->GetElement(i, &v)) || v.Type() != VT_BSTR) {
                                                         hr = E_UNEXPECTED;
                                                         break;
                                                     }
                                                     ids.push_back(v.BstrVal());
                                                 }
                                             }
                                             return [hr, has, ids](auto results, Core&, LoopConn&) {
                                                 results.setHr(hr);
                                                 results.setHasArray(has);
                                                 auto out = results.initDeviceIds(static_cast<unsigned>(ids.size()));
                                                 for (unsigned i = 0; i < ids.size(); ++i) out.set(i, BstrBytes(ids[i]));
                                             };
                                         });
    }
    kj::Promise<void> getDocStorePath(GetDocStorePathContext context) override
    {
        return Serve<IKestrovaQXSession>(m_host, context, [](IKestrovaQXSession& o) -> Filler<GetDocStorePathContext> {
            BSTR path;
            const HRESULT hr = o.GetDocStorePath(&path);
            return [hr, path](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (SUCCEEDED(hr) && !path.IsNull()) results.setPath(BstrBytes(path));
            };
        });
    }

private:
    template <class Context, class Work>
    kj::Promise<void> WithRef(Context context, plat::remote::wire::ObjRef::Reader ref, Work work)
    {
        return ServeWithRef<IKestrovaQXSession>(m_host, context, ref,
                                                [work](IKestrovaQXSession& o, const InRef& in) -> Filler<Context> {
                                                    CComPtr<IUnknown> object;
                                                    HRESULT hr = in.As(object);
                                                    if (SUCCEEDED(hr)) hr = work(o, object.Get());
                                                    return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
                                                });
    }

    CStub& m_host;
};

} // namespace

void RegisterKestrovaQXSessionInterface()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Register<IKestrovaQXSession, CKestrovaQXSessionProxy, sw::KestrovaQXSession, CKestrovaQXSessionStub>();
    });
}
