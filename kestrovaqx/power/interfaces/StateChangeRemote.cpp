#include <mutex>

#include "kestrovaqx/power/StateChangeInterfaces.capnp.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "platform/com/remote/RemoteGlue.h"

namespace {

using namespace plat::remote::glue;
namespace pw = kqx::powerwire;

// ---------------------------------------------------------------------------
// The query's record

void PutInt32(std::uint8_t* p, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::int32_t GetInt32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

// Origin, target, force, reboot, the message's place (zero), cancel on input,
// countdown, skip allowed, maximum delay.
std::array<std::uint8_t, kStateChangeQueryRecordSize> QueryRecord(const _STATE_CHANGE_QUERY& q)
{
    std::array<std::uint8_t, kStateChangeQueryRecordSize> r{};
    PutInt32(&r[0], q.Origin);
    PutInt32(&r[4], q.TargetState);
    PutInt32(&r[8], q.Force);
    PutInt32(&r[12], q.Reboot);
    PutInt32(&r[24], q.CancelOnUserInput);
    PutInt32(&r[28], q.CountdownMinutes);
    PutInt32(&r[32], q.SkipAllowed);
    PutInt32(&r[36], q.MaxDelayHours);
    return r;
}

_STATE_CHANGE_QUERY QueryFromRecord(const std::uint8_t* r, const BSTR& message)
{
    _STATE_CHANGE_QUERY q(GetInt32(&r[0]));
    q.TargetState = GetInt32(&r[4]);
    q.Force = GetInt32(&r[8]);
    q.Reboot = GetInt32(&r[12]);
    q.CancelOnUserInput = GetInt32(&r[24]);
    q.CountdownMinutes = GetInt32(&r[28]);
    q.SkipAllowed = GetInt32(&r[32]);
    q.MaxDelayHours = GetInt32(&r[36]);
    q.SetMessage(message.View());
    return q;
}

// ---------------------------------------------------------------------------
// Pattern arrays: a SAFEARRAY of BSTR as a list of texts.

// False for an array of other elements or one over the limit.
bool ArrayTexts(const SAFEARRAY& array, std::vector<BSTR>& texts)
{
    if (array.Count() > kMaxPatternsPerArray) return false;
    for (LONG i = array.LBound(); i <= array.UBound(); ++i) {
        VARIANT v;
        if (FAILED(array.GetElement(i, &v)) || v.Type() != VT_BSTR) return false;
        texts.push_back(v.BstrVal());
    }
    return true;
}

std::unique_ptr<SAFEARRAY> TextsArray(const std::vector<BSTR>& texts)
{
    auto array = plat::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i) array->PutElement(static_cast<LONG>(i), VARIANT::FromBstr(texts[i]));
    return array;
}

void WritePatterns(pw::Patterns::Builder out, const std::vector<BSTR>& texts)
{
    auto items = out.initItems(static_cast<unsigned>(texts.size()));
    for (unsigned i = 0; i < texts.size(); ++i) items.set(i, BstrBytes(texts[i]));
}

// False for more than the limit or a text the layer refuses.
bool ReadPatterns(pw::Patterns::Reader in, std::vector<BSTR>& texts)
{
    auto items = in.getItems();
    if (items.size() > kMaxPatternsPerArray) return false;
    for (auto item : items) {
        BSTR text;
        if (!ReadBstr(true, item, text)) return false;
        texts.push_back(std::move(text));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Proxies

class CStateChangeQueryProxy final : public CProxyFacet<IStateChangeQuery> {
public:
    using CProxyFacet::CProxyFacet;
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) override
    {
        if (answer == nullptr) return E_POINTER;
        const auto record = QueryRecord(query);
        const BSTR message(query.GetMessage());
        std::int32_t out = 0;
        const HRESULT hr = Call(
            Owner(), out,
            [record, message](CallSite& site) {
                auto r = site.Cap<pw::StateChangeQuery>().queryChangeStateRequest();
                r.setRecord(Bytes(record.data(), record.size()));
                r.setMessage(BstrBytes(message));
                return r;
            },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getAnswer(); });
        if (SUCCEEDED(hr)) *answer = out;
        return hr;
    }
};

class CStateChangeInstanceProxy final : public CProxyFacet<IStateChangeInstance> {
public:
    using CProxyFacet::CProxyFacet;
    HRESULT get_NewState(std::int32_t* state) override
    {
        if (state == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<pw::StateChangeInstance>().getNewStateRequest(); },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getState(); });
        if (SUCCEEDED(hr)) *state = out;
        return hr;
    }
    HRESULT put_NewState(std::int32_t state) override
    {
        return CallHr(Owner(), [state](CallSite& site) {
            auto r = site.Cap<pw::StateChangeInstance>().putNewStateRequest();
            r.setState(state);
            return r;
        });
    }
    HRESULT get_Id(GUID* id) override
    {
        if (id == nullptr) return E_POINTER;
        GUID out{};
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<pw::StateChangeInstance>().getIdRequest(); },
            [](auto& r, GUID& o, ConnShared& conn, HRESULT answer) {
                if (SUCCEEDED(answer) && !ReadGuid(r.getId(), o)) RefuseData(conn, "a bad GUID");
            });
        if (SUCCEEDED(hr)) *id = out;
        return hr;
    }
    HRESULT get_Timestamp(FILETIME* timestamp) override
    {
        if (timestamp == nullptr) return E_POINTER;
        FILETIME out = 0;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<pw::StateChangeInstance>().getTimestampRequest(); },
            [](auto& r, FILETIME& o, ConnShared&, HRESULT) { o = r.getTimestamp(); });
        if (SUCCEEDED(hr)) *timestamp = out;
        return hr;
    }
    HRESULT put_Timestamp(const FILETIME* timestamp) override
    {
        const bool present = timestamp != nullptr;
        const FILETIME value = present ? *timestamp : 0;
        return CallHr(Owner(), [present, value](CallSite& site) {
            auto r = site.Cap<pw::StateChangeInstance>().putTimestampRequest();
            r.setTimestamp(value);
            r.setPresent(present);
            return r;
        });
    }
    HRESULT get_Vetoed(VARIANT_BOOL* vetoed) override
    {
        if (vetoed == nullptr) return E_POINTER;
        VARIANT_BOOL out = 0;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return site.Cap<pw::StateChangeInstance>().getVetoedRequest(); },
            [](auto& r, VARIANT_BOOL& o, ConnShared&, HRESULT) { o = r.getVetoed(); });
        if (SUCCEEDED(hr)) *vetoed = out;
        return hr;
    }
    HRESULT put_Vetoed(VARIANT_BOOL vetoed) override
    {
        return CallHr(Owner(), [vetoed](CallSite& site) {
            auto r = site.Cap<pw::StateChangeInstance>().putVetoedRequest();
            r.setVetoed(vetoed);
            return r;
        });
    }
};

// IScript's methods, for either script interface.
template <class I, class Wire>
class CScriptProxyT : public CProxyFacet<I> {
public:
    using CProxyFacet<I>::CProxyFacet;
    HRESULT get_Text(BSTR* text) override
    {
        return GetText(text, [](CallSite& site) { return site.Cap<Wire>().getTextRequest(); });
    }
    HRESULT put_Text(const BSTR& text) override
    {
        return CallHr(this->Owner(), [text](CallSite& site) {
            auto r = site.Cap<Wire>().putTextRequest();
            if (!text.IsNull()) r.setText(BstrBytes(text));
            return r;
        });
    }
    HRESULT get_Name(BSTR* name) override
    {
        return GetText(name, [](CallSite& site) { return site.Cap<Wire>().getNameRequest(); });
    }
    HRESULT put_Name(const BSTR& name) override
    {
        return CallHr(this->Owner(), [name](CallSite& site) {
            auto r = site.Cap<Wire>().putNameRequest();
            if (!name.IsNull()) r.setText(BstrBytes(name));
            return r;
        });
    }
    HRESULT get_ScriptLang(std::int32_t* language) override
    {
        if (language == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            this->Owner(), out, [](CallSite& site) { return site.Cap<Wire>().getScriptLangRequest(); },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getValue(); });
        if (SUCCEEDED(hr)) *language = out;
        return hr;
    }
    HRESULT put_ScriptLang(std::int32_t language) override
    {
        return CallHr(this->Owner(), [language](CallSite& site) {
            auto r = site.Cap<Wire>().putScriptLangRequest();
            r.setValue(language);
            return r;
        });
    }

protected:
    template <class Build>
    HRESULT GetText(BSTR* text, Build build)
    {
        if (text == nullptr) return E_POINTER;
        BSTR out;
        const HRESULT hr = Call(this->Owner(), out, build, [](auto& r, BSTR& o, ConnShared& conn, HRESULT answer) {
            if (SUCCEEDED(answer)) ReadText(conn, r.hasText(), r.getText(), o, "text");
        });
        if (SUCCEEDED(hr)) *text = std::move(out);
        return hr;
    }
};

using CStateChangeScriptProxy = CScriptProxyT<IStateChangeScript, pw::StateChangeScript>;

class CDocumentScriptProxy final : public CScriptProxyT<IDocumentScript, pw::DocumentScript> {
public:
    using CScriptProxyT::CScriptProxyT;
    HRESULT get_AppFriendlyName(BSTR* name) override { return Text2(0, name); }
    HRESULT put_AppFriendlyName(const BSTR& name) override { return PutText2(0, name); }
    HRESULT get_RestoreScriptName(BSTR* name) override { return Text2(1, name); }
    HRESULT put_RestoreScriptName(const BSTR& name) override { return PutText2(1, name); }
    HRESULT get_RestoreScriptText(BSTR* text) override { return Text2(2, text); }
    HRESULT put_RestoreScriptText(const BSTR& text) override { return PutText2(2, text); }
    HRESULT get_ExeImagePatterns(std::unique_ptr<SAFEARRAY>* p) override { return GetPatterns(0, p); }
    HRESULT put_ExeImagePatterns(const SAFEARRAY* p) override { return PutPatterns(0, p); }
    HRESULT get_WindowTitlePatterns(std::unique_ptr<SAFEARRAY>* p) override { return GetPatterns(1, p); }
    HRESULT put_WindowTitlePatterns(const SAFEARRAY* p) override { return PutPatterns(1, p); }
    HRESULT get_WindowClassPatterns(std::unique_ptr<SAFEARRAY>* p) override { return GetPatterns(2, p); }
    HRESULT put_WindowClassPatterns(const SAFEARRAY* p) override { return PutPatterns(2, p); }
    HRESULT get_RestoreScriptLang(std::int32_t* v) override { return GetValue(0, v); }
    HRESULT put_RestoreScriptLang(std::int32_t v) override { return PutValue(0, v); }
    HRESULT get_StateChanges(std::int32_t* v) override { return GetValue(1, v); }
    HRESULT put_StateChanges(std::int32_t v) override { return PutValue(1, v); }

private:
    HRESULT Text2(std::uint8_t which, BSTR* text)
    {
        return GetText(text, [which](CallSite& site) {
            auto r = site.Cap<pw::DocumentScript>().getText2Request();
            r.setWhich(which);
            return r;
        });
    }
    HRESULT PutText2(std::uint8_t which, const BSTR& text)
    {
        return CallHr(Owner(), [which, text](CallSite& site) {
            auto r = site.Cap<pw::DocumentScript>().putText2Request();
            r.setWhich(which);
            if (!text.IsNull()) r.setText(BstrBytes(text));
            return r;
        });
    }
    HRESULT GetPatterns(std::uint8_t which, std::unique_ptr<SAFEARRAY>* patterns)
    {
        if (patterns == nullptr) return E_POINTER;
        std::vector<BSTR> out;
        const HRESULT hr = Call(
            Owner(), out,
            [which](CallSite& site) {
                auto r = site.Cap<pw::DocumentScript>().getPatternsRequest();
                r.setWhich(which);
                return r;
            },
            [](auto& r, std::vector<BSTR>& o, ConnShared& conn, HRESULT answer) {
                if (SUCCEEDED(answer) && !ReadPatterns(r.getPatterns(), o)) RefuseData(conn, "bad patterns");
            });
        if (SUCCEEDED(hr)) *patterns = TextsArray(out);
        return hr;
    }
    HRESULT PutPatterns(std::uint8_t which, const SAFEARRAY* patterns)
    {
        if (patterns == nullptr) return E_POINTER;
        std::vector<BSTR> texts;
        if (!ArrayTexts(*patterns, texts)) return E_INVALIDARG;
        return CallHr(Owner(), [which, texts](CallSite& site) {
            auto r = site.Cap<pw::DocumentScript>().putPatternsRequest();
            r.setWhich(which);
            WritePatterns(r.initPatterns(), texts);
            return r;
        });
    }
    HRESULT GetValue(std::uint8_t which, std::int32_t* value)
    {
        if (value == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            Owner(), out,
            [which](CallSite& site) {
                auto r = site.Cap<pw::DocumentScript>().getValueRequest();
                r.setWhich(which);
                return r;
            },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getValue(); });
        if (SUCCEEDED(hr)) *value = out;
        return hr;
    }
    HRESULT PutValue(std::uint8_t which, std::int32_t value)
    {
        return CallHr(Owner(), [which, value](CallSite& site) {
            auto r = site.Cap<pw::DocumentScript>().putValueRequest();
            r.setWhich(which);
            r.setValue(value);
            return r;
        });
    }
};

// Either collection.
template <class I, class Item, class Wire>
class CCollectionProxyT final : public CProxyFacet<I> {
public:
    using CProxyFacet<I>::CProxyFacet;
    HRESULT get_Count(std::int32_t* count) override
    {
        if (count == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            this->Owner(), out, [](CallSite& site) { return site.Cap<Wire>().getCountRequest(); },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getCount(); });
        if (SUCCEEDED(hr)) *count = out;
        return hr;
    }
    HRESULT get_Item(std::int32_t index, Item** item) override
    {
        if (item == nullptr) return E_POINTER;
        *item = nullptr;
        auto out = std::make_shared<InRef>();
        const HRESULT hr = this->Owner().Call([index, out](CallSite& site) {
            auto r = site.Cap<Wire>().getItemRequest();
            r.setIndex(index);
            Core* core = &site.GetCore();
            LoopConn* lc = &site.Conn();
            return r.send().then([out, core, lc](auto&& response) {
                const HRESULT answer = response.getHr();
                return ReadObjRef(*core, *lc, response.getItem()).then([out, answer](InRef ref) {
                    *out = std::move(ref);
                    return answer;
                });
            });
        });
        if (FAILED(hr)) return hr;
        if (const HRESULT qi = out->As(Item::kIID, reinterpret_cast<void**>(item)); FAILED(qi)) return qi;
        return hr;
    }
    HRESULT Add(Item* item) override
    {
        std::shared_ptr<OutRef> ref;
        if (const HRESULT hr = PrepareRef(this->Owner(), item, ref); FAILED(hr)) return hr;
        return CallHr(this->Owner(), [ref](CallSite& site) {
            auto r = site.Cap<Wire>().addRequest();
            WriteObjRef(site.GetCore(), site.Conn(), *ref, r.initItem());
            return r;
        });
    }
};

// ---------------------------------------------------------------------------
// Stubs

class CStateChangeQueryStub final : public pw::StateChangeQuery::Server {
public:
    explicit CStateChangeQueryStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> queryChangeState(QueryChangeStateContext context) override
    {
        auto params = context.getParams();
        auto record = params.getRecord();
        BSTR message;
        if (record.size() != kStateChangeQueryRecordSize || !ReadBstr(params.hasMessage(), params.getMessage(), message)) {
            m_host.LogRefusal("QueryChangeState", "a bad record or message");
            context.getResults().setHr(RPC_E_INVALID_DATA);
            return kj::READY_NOW;
        }
        const _STATE_CHANGE_QUERY query = QueryFromRecord(record.begin(), message);
        return Serve<IStateChangeQuery>(m_host, context, [query](IStateChangeQuery& o) -> Filler<QueryChangeStateContext> {
            std::int32_t answer = 0;
            const HRESULT hr = o.QueryChangeState(query, &answer);
            return [hr, answer](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setAnswer(answer);
            };
        });
    }

private:
    CStub& m_host;
};

class CStateChangeInstanceStub final : public pw::StateChangeInstance::Server {
public:
    explicit CStateChangeInstanceStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> getNewState(GetNewStateContext context) override
    {
        return Serve<IStateChangeInstance>(m_host, context, [](IStateChangeInstance& o) -> Filler<GetNewStateContext> {
            std::int32_t state = 0;
            const HRESULT hr = o.get_NewState(&state);
            return [hr, state](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setState(state);
            };
        });
    }
    kj::Promise<void> putNewState(PutNewStateContext context) override
    {
        const std::int32_t state = context.getParams().getState();
        return ServeHr<IStateChangeInstance>(m_host, context, [state](IStateChangeInstance& o) { return o.put_NewState(state); });
    }
    kj::Promise<void> getId(GetIdContext context) override
    {
        return Serve<IStateChangeInstance>(m_host, context, [](IStateChangeInstance& o) -> Filler<GetIdContext> {
            GUID id{};
            const HRESULT hr = o.get_Id(&id);
            return [hr, id](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setId(GuidBytes(id));
            };
        });
    }
    kj::Promise<void> getTimestamp(GetTimestampContext context) override
    {
        return Serve<IStateChangeInstance>(m_host, context, [](IStateChangeInstance& o) -> Filler<GetTimestampContext> {
            FILETIME t = 0;
            const HRESULT hr = o.get_Timestamp(&t);
            return [hr, t](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setTimestamp(t);
            };
        });
    }
    kj::Promise<void> putTimestamp(PutTimestampContext context) override
    {
        const FILETIME t = context.getParams().getTimestamp();
        const bool present = context.getParams().getPresent();
        return ServeHr<IStateChangeInstance>(m_host, context,
                                             [t, present](IStateChangeInstance& o) { return o.put_Timestamp(present ? &t : nullptr); });
    }
    kj::Promise<void> getVetoed(GetVetoedContext context) override
    {
        return Serve<IStateChangeInstance>(m_host, context, [](IStateChangeInstance& o) -> Filler<GetVetoedContext> {
            VARIANT_BOOL v = 0;
            const HRESULT hr = o.get_Vetoed(&v);
            return [hr, v](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setVetoed(v);
            };
        });
    }
    kj::Promise<void> putVetoed(PutVetoedContext context) override
    {
        const VARIANT_BOOL v = context.getParams().getVetoed();
        return ServeHr<IStateChangeInstance>(m_host, context, [v](IStateChangeInstance& o) { return o.put_Vetoed(v); });
    }

private:
    CStub& m_host;
};

template <class Server, class I>
class CScriptStubT : public Server {
public:
    explicit CScriptStubT(CStub& host) : m_host(host) {}

protected:
    using typename Server::GetTextContext;
    using typename Server::PutTextContext;
    using typename Server::GetNameContext;
    using typename Server::PutNameContext;
    using typename Server::GetScriptLangContext;
    using typename Server::PutScriptLangContext;

    kj::Promise<void> getText(GetTextContext context) override { return GetText(context, [](I& o, BSTR* t) { return o.get_Text(t); }); }
    kj::Promise<void> getName(GetNameContext context) override { return GetText(context, [](I& o, BSTR* t) { return o.get_Name(t); }); }
    kj::Promise<void> putText(PutTextContext context) override
    {
        return PutText(context, "put_Text", [](I& o, const BSTR& t) { return o.put_Text(t); });
    }
    kj::Promise<void> putName(PutNameContext context) override
    {
        return PutText(context, "put_Name", [](I& o, const BSTR& t) { return o.put_Name(t); });
    }
    kj::Promise<void> getScriptLang(GetScriptLangContext context) override
    {
        return Serve<I>(m_host, context, [](I& o) -> Filler<GetScriptLangContext> {
            std::int32_t v = 0;
            const HRESULT hr = o.get_ScriptLang(&v);
            return [hr, v](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setValue(v);
            };
        });
    }
    kj::Promise<void> putScriptLang(PutScriptLangContext context) override
    {
        const std::int32_t v = context.getParams().getValue();
        return ServeHr<I>(m_host, context, [v](I& o) { return o.put_ScriptLang(v); });
    }

    template <class Context, class Get>
    kj::Promise<void> GetText(Context context, Get get)
    {
        return Serve<I>(m_host, context, [get](I& o) -> Filler<Context> {
            BSTR text;
            const HRESULT hr = get(o, &text);
            return [hr, text](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (SUCCEEDED(hr) && !text.IsNull()) results.setText(BstrBytes(text));
            };
        });
    }
    template <class Context, class Put>
    kj::Promise<void> PutText(Context context, const char* method, Put put)
    {
        auto params = context.getParams();
        BSTR text;
        if (!TakeText(m_host, context, method, params.hasText(), params.getText(), text)) return kj::READY_NOW;
        return ServeHr<I>(m_host, context, [put, text](I& o) { return put(o, text); });
    }

    CStub& m_host;
};

class CStateChangeScriptStub final : public CScriptStubT<pw::StateChangeScript::Server, IStateChangeScript> {
public:
    using CScriptStubT::CScriptStubT;
};

class CDocumentScriptStub final : public CScriptStubT<pw::DocumentScript::Server, IDocumentScript> {
public:
    using CScriptStubT::CScriptStubT;

protected:
    kj::Promise<void> getText2(GetText2Context context) override
    {
        const std::uint8_t which = context.getParams().getWhich();
        return GetText(context, [which](IDocumentScript& o, BSTR* t) {
            switch (which) {
            case 0: return o.get_AppFriendlyName(t);
            case 1: return o.get_RestoreScriptName(t);
            case 2: return o.get_RestoreScriptText(t);
            default: return E_INVALIDARG;
            }
        });
    }
    kj::Promise<void> putText2(PutText2Context context) override
    {
        const std::uint8_t which = context.getParams().getWhich();
        return PutText(context, "put_Text2", [which](IDocumentScript& o, const BSTR& t) {
            switch (which) {
            case 0: return o.put_AppFriendlyName(t);
            case 1: return o.put_RestoreScriptName(t);
            case 2: return o.put_RestoreScriptText(t);
            default: return E_INVALIDARG;
            }
        });
    }
    kj::Promise<void> getPatterns(GetPatternsContext context) override
    {
        const std::uint8_t which = context.getParams().getWhich();
        return Serve<IDocumentScript>(m_host, context, [which](IDocumentScript& o) -> Filler<GetPatternsContext> {
            std::unique_ptr<SAFEARRAY> array;
            HRESULT hr = which == 0   ? o.get_ExeImagePatterns(&array)
                         : which == 1 ? o.get_WindowTitlePatterns(&array)
                         : which == 2 ? o.get_WindowClassPatterns(&array)
                                      : E_INVALIDARG;
            auto texts = std::make_shared<std::vector<BSTR>>();
            if (SUCCEEDED(hr) && (!array || !ArrayTexts(*array, *texts))) hr = E_FAIL;
            return [hr, texts](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (SUCCEEDED(hr)) WritePatterns(results.initPatterns(), *texts);
            };
        });
    }
    kj::Promise<void> putPatterns(PutPatternsContext context) override
    {
        auto params = context.getParams();
        const std::uint8_t which = params.getWhich();
        auto texts = std::make_shared<std::vector<BSTR>>();
        const bool present = params.hasPatterns();
        if (present && !ReadPatterns(params.getPatterns(), *texts)) {
            // Over the limit or unreadable: refused before the object sees it.
            m_host.LogRefusal("put_Patterns", "more patterns than allowed or a bad text");
            context.getResults().setHr(E_INVALIDARG);
            return kj::READY_NOW;
        }
        return ServeHr<IDocumentScript>(m_host, context, [which, texts, present](IDocumentScript& o) {
            std::unique_ptr<SAFEARRAY> array = present ? TextsArray(*texts) : nullptr;
            switch (which) {
            case 0: return o.put_ExeImagePatterns(array.get());
            case 1: return o.put_WindowTitlePatterns(array.get());
            case 2: return o.put_WindowClassPatterns(array.get());
            default: return E_INVALIDARG;
            }
        });
    }
    kj::Promise<void> getValue(GetValueContext context) override
    {
        const std::uint8_t which = context.getParams().getWhich();
        return Serve<IDocumentScript>(m_host, context, [which](IDocumentScript& o) -> Filler<GetValueContext> {
            std::int32_t v = 0;
            const HRESULT hr = which == 0 ? o.get_RestoreScriptLang(&v) : which == 1 ? o.get_StateChanges(&v) : E_INVALIDARG;
            return [hr, v](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setValue(v);
            };
        });
    }
    kj::Promise<void> putValue(PutValueContext context) override
    {
        const std::uint8_t which = context.getParams().getWhich();
        const std::int32_t v = context.getParams().getValue();
        return ServeHr<IDocumentScript>(m_host, context, [which, v](IDocumentScript& o) {
            return which == 0 ? o.put_RestoreScriptLang(v) : which == 1 ? o.put_StateChanges(v) : E_INVALIDARG;
        });
    }
};

template <class Server, class I, class Item>
class CCollectionStubT final : public Server {
public:
    explicit CCollectionStubT(CStub& host) : m_host(host) {}

protected:
    using typename Server::GetCountContext;
    using typename Server::GetItemContext;
    using typename Server::AddContext;

    kj::Promise<void> getCount(GetCountContext context) override
    {
        return Serve<I>(m_host, context, [](I& o) -> Filler<GetCountContext> {
            std::int32_t count = 0;
            const HRESULT hr = o.get_Count(&count);
            return [hr, count](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setCount(count);
            };
        });
    }
    kj::Promise<void> getItem(GetItemContext context) override
    {
        const std::int32_t index = context.getParams().getIndex();
        Core* core = &m_host.GetCore();
        return Serve<I>(m_host, context, [index, core](I& o) -> Filler<GetItemContext> {
            CComPtr<Item> item;
            HRESULT hr = o.get_Item(index, item.Receive());
            auto ref = std::make_shared<OutRef>();
            if (SUCCEEDED(hr)) hr = PrepareOutRef(*core, item.Get(), *ref);
            return [hr, ref](auto results, Core& c, LoopConn& lc) {
                results.setHr(hr);
                if (SUCCEEDED(hr)) WriteObjRef(c, lc, *ref, results.initItem());
            };
        });
    }
    kj::Promise<void> add(AddContext context) override
    {
        return ServeWithRef<I>(m_host, context, context.getParams().getItem(), [](I& o, const InRef& in) -> Filler<AddContext> {
            CComPtr<Item> item;
            HRESULT hr = in.As(item);
            if (SUCCEEDED(hr)) hr = o.Add(item.Get());
            return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
        });
    }

private:
    CStub& m_host;
};

} // namespace

void RegisterStateChangeInterfaces()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Register<IStateChangeQuery, CStateChangeQueryProxy, pw::StateChangeQuery, CStateChangeQueryStub>();
        Register<IStateChangeInstance, CStateChangeInstanceProxy, pw::StateChangeInstance, CStateChangeInstanceStub>();
        Register<IStateChangeScript, CStateChangeScriptProxy, pw::StateChangeScript, CStateChangeScriptStub>();
        Register<IDocumentScript, CDocumentScriptProxy, pw::DocumentScript, CDocumentScriptStub>();
        Register<IStateChangeScriptCollection,
                 CCollectionProxyT<IStateChangeScriptCollection, IStateChangeScript, pw::StateChangeScriptCollection>,
                 pw::StateChangeScriptCollection,
                 CCollectionStubT<pw::StateChangeScriptCollection::Server, IStateChangeScriptCollection, IStateChangeScript>>();
        Register<IDocumentScriptCollection,
                 CCollectionProxyT<IDocumentScriptCollection, IDocumentScript, pw::DocumentScriptCollection>,
                 pw::DocumentScriptCollection,
                 CCollectionStubT<pw::DocumentScriptCollection::Server, IDocumentScriptCollection, IDocumentScript>>();
    });
}
