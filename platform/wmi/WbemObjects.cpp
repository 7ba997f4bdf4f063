// The COM objects of the WMI stand-in: locator, services, enumerator, class object.
#include <mutex>

#include "platform/base/Text.h"
#include "platform/com/ClientSecurity.h"
#include "platform/wmi/CimRepository.h"
#include "platform/wmi/Wql.h"

namespace plat::wmi {

namespace {

constexpr char16_t kClassProperty[] = u"__CLASS";

class CWbemClassObject final : public CUnknownImpl<IWbemClassObject> {
public:
    CWbemClassObject(std::shared_ptr<CimRepository> repository, std::u16string className,
                     std::vector<CimProperty> properties, std::vector<VARIANT> values)
        : m_repository(std::move(repository)), m_className(std::move(className)),
          m_properties(std::move(properties)), m_values(std::move(values))
    {
    }

    HRESULT Get(const char16_t* name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override
    {
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = m_repository->FailureFor(WmiCall::Get, m_className); FAILED(hr)) return hr;
        if (flavor) *flavor = 0;
        std::lock_guard lock(m_mutex);
        if (EqualsNoCase(name, kClassProperty)) {
            if (value) *value = VARIANT::FromBstr(BSTR(m_className));
            if (type) *type = CIM_STRING;
            return S_OK;
        }
        int index = Find(name);
        if (index < 0) return WBEM_E_NOT_FOUND;
        if (value) *value = m_values[static_cast<std::size_t>(index)];
        if (type) *type = m_properties[static_cast<std::size_t>(index)].type;
        return S_OK;
    }

    HRESULT Put(const char16_t* name, LONG, const VARIANT* value, CIMTYPE type) override
    {
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = m_repository->FailureFor(WmiCall::Put, m_className); FAILED(hr)) return hr;
        std::u16string_view n(name);
        if (n.size() >= 2 && n.substr(0, 2) == u"__") return WBEM_E_READ_ONLY;
        std::lock_guard lock(m_mutex);
        int index = Find(name);
        if (index < 0) return WBEM_E_NOT_FOUND;
        const CimProperty& prop = m_properties[static_cast<std::size_t>(index)];
        if (type != 0 && type != prop.type) return WBEM_E_TYPE_MISMATCH;
        VARIANT stored;
        HRESULT hr = CoerceToCimType(value ? *value : VARIANT::Null(), prop.type, stored);
        if (FAILED(hr)) return hr;
        m_values[static_cast<std::size_t>(index)] = std::move(stored);
        return S_OK;
    }

    HRESULT BeginEnumeration(LONG flags) override
    {
        if ((flags & ~WBEM_FLAG_NONSYSTEM_ONLY) != 0) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = m_repository->FailureFor(WmiCall::BeginEnumeration, m_className); FAILED(hr)) return hr;
        std::lock_guard lock(m_mutex);
        // Position -1 stands for "__CLASS", which a walk of every property begins with.
        m_position = (flags & WBEM_FLAG_NONSYSTEM_ONLY) ? 0 : -1;
        m_enumerating = true;
        return S_OK;
    }

    HRESULT Next(LONG, BSTR* name, VARIANT* value, CIMTYPE* type, LONG* flavor) override
    {
        if (HRESULT hr = m_repository->FailureFor(WmiCall::NextProperty, m_className); FAILED(hr)) return hr;
        std::lock_guard lock(m_mutex);
        if (!m_enumerating) return WBEM_E_UNEXPECTED;
        if (m_position >= static_cast<int>(m_properties.size())) return WBEM_S_NO_MORE_DATA;
        const int at = m_position++;
        if (flavor) *flavor = 0;
        if (at < 0) {
            if (name) *name = BSTR(kClassProperty);
            if (value) *value = VARIANT::FromBstr(BSTR(m_className));
            if (type) *type = CIM_STRING;
            return S_OK;
        }
        const auto index = static_cast<std::size_t>(at);
        if (name) *name = BSTR(m_properties[index].name);
        if (value) *value = m_values[index];
        if (type) *type = m_properties[index].type;
        return S_OK;
    }

    HRESULT EndEnumeration() override
    {
        if (HRESULT hr = m_repository->FailureFor(WmiCall::EndEnumeration, m_className); FAILED(hr)) return hr;
        std::lock_guard lock(m_mutex);
        m_enumerating = false;
        return S_OK;
    }

    const std::u16string& ClassName() const noexcept { return m_className; }
    // The key values as texts, joined by ',' (the write log's form).
    std::u16string KeyText() const
    {
        std::lock_guard lock(m_mutex);
        std::u16string key;
        for (std::size_t i = 0; i < m_properties.size(); ++i) {
            if (!m_properties[i].key) continue;
            if (!key.empty()) key += u',';
            VARIANT text;
            if (SUCCEEDED(VariantChangeType(&text, &m_values[i], 0, VT_BSTR))) key += text.BstrVal().View();
        }
        return key;
    }
    std::vector<std::pair<std::u16string, VARIANT>> Values() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::pair<std::u16string, VARIANT>> out;
        for (std::size_t i = 0; i < m_properties.size(); ++i) out.emplace_back(m_properties[i].name, m_values[i]);
        return out;
    }

private:
    int Find(std::u16string_view name) const
    {
        for (std::size_t i = 0; i < m_properties.size(); ++i) {
            if (EqualsNoCase(m_properties[i].name, name)) return static_cast<int>(i);
        }
        return -1;
    }

    std::shared_ptr<CimRepository> m_repository;
    std::u16string m_className;
    mutable std::mutex m_mutex;
    std::vector<CimProperty> m_properties;
    std::vector<VARIANT> m_values;
    bool m_enumerating = false;
    int m_position = 0;
};

class CWbemEnumerator final : public CUnknownImpl<IEnumWbemClassObject> {
public:
    CWbemEnumerator(std::shared_ptr<CimRepository> repository, std::u16string ns, WqlQuery query)
        : m_repository(std::move(repository)), m_namespace(std::move(ns)), m_query(std::move(query))
    {
    }

    HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override
    {
        if (objects == nullptr || returned == nullptr || count == 0) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        std::lock_guard lock(m_mutex);
        if (!m_resolved) {
            m_resolved = true;
            m_error = Resolve();
        }
        if (FAILED(m_error)) return m_error;
        if (HRESULT hr = m_repository->FailureFor(WmiCall::Next, m_query.className); FAILED(hr)) return hr;
        if (m_repository->TakeTimeout(m_query.className)) return WBEM_S_TIMEDOUT;
        while (*returned < count && m_next < m_pending.size()) {
            objects[(*returned)++] = m_pending[m_next].Detach();
            ++m_next;
        }
        return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    // The query runs at the first Next, as a semi-synchronous WMI query does.
    HRESULT Resolve()
    {
        CimClass cls;
        HRESULT hr = m_repository->GetClass(m_namespace, m_query.className, &cls);
        if (FAILED(hr)) return hr;
        // Selected properties, with the keys that identify the instance.
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < cls.properties.size(); ++i) {
            bool wanted = m_query.properties.empty() || cls.properties[i].key;
            for (const auto& name : m_query.properties) wanted |= EqualsNoCase(name, cls.properties[i].name);
            if (wanted) chosen.push_back(i);
        }
        for (const auto& name : m_query.properties) {
            if (cls.FindProperty(name) < 0) return WBEM_E_INVALID_QUERY;
        }
        std::vector<CimProperty> properties;
        for (std::size_t i : chosen) properties.push_back(cls.properties[i]);
        for (const CimInstance& inst : cls.instances) {
            std::vector<VARIANT> values;
            for (std::size_t i : chosen) values.push_back(inst.values[i]);
            m_pending.push_back(MakeComObject<CWbemClassObject>(m_repository, cls.name, properties, std::move(values)));
        }
        return S_OK;
    }

    std::shared_ptr<CimRepository> m_repository;
    std::u16string m_namespace;
    WqlQuery m_query;
    std::mutex m_mutex;
    bool m_resolved = false;
    HRESULT m_error = S_OK;
    std::vector<CComPtr<CWbemClassObject>> m_pending;
    std::size_t m_next = 0;
};

class CWbemServices final : public CUnknownImpl<IWbemServices, IClientSecurity> {
public:
    CWbemServices(std::shared_ptr<CimRepository> repository, std::u16string ns)
        : m_repository(std::move(repository)), m_namespace(std::move(ns))
    {
    }

    HRESULT ExecQuery(const BSTR& language, const BSTR& query, LONG, IWbemContext*,
                      IEnumWbemClassObject** enumerator) override
    {
        if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
        *enumerator = nullptr;
        if (!EqualsNoCase(language.View(), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        WqlQuery parsed;
        if (HRESULT hr = ParseWql(query.View(), parsed); FAILED(hr)) return hr;
        if (HRESULT hr = m_repository->FailureFor(WmiCall::ExecQuery, parsed.className); FAILED(hr)) return hr;
        try {
            auto e = MakeComObject<CWbemEnumerator>(m_repository, m_namespace, std::move(parsed));
            *enumerator = e.Detach();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return WBEM_E_OUT_OF_MEMORY;
        }
    }

    HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext*, void*) override
    {
        auto* object = dynamic_cast<CWbemClassObject*>(instance);
        if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
        CimWrite write{m_namespace, object->ClassName(), object->KeyText(), object->Values(), S_OK};
        if (flags & WBEM_FLAG_CREATE_ONLY) write.result = WBEM_E_NOT_SUPPORTED;
        if (SUCCEEDED(write.result)) write.result = m_repository->FailureFor(WmiCall::PutInstance, write.className);
        if (SUCCEEDED(write.result)) write.result = m_repository->StoreFailureFor(write.className, write.key);
        if (SUCCEEDED(write.result)) write.result = m_repository->UpdateInstance(m_namespace, write.className, write.values);
        const HRESULT result = write.result;
        m_repository->NoteWrite(std::move(write));
        return result;
    }

    HRESULT SetBlanket(IUnknown*, DWORD, DWORD, const char16_t*, DWORD, DWORD impLevel, void*, DWORD) override
    {
        if (HRESULT hr = m_repository->FailureFor(WmiCall::SetProxyBlanket, {}); FAILED(hr)) return hr;
        m_repository->NoteImpersonationLevel(impLevel);
        return S_OK;
    }

private:
    std::shared_ptr<CimRepository> m_repository;
    std::u16string m_namespace;
};

class CWbemLocator final : public CUnknownImpl<IWbemLocator> {
public:
    HRESULT ConnectServer(const BSTR& networkResource, const BSTR&, const BSTR&, const BSTR&, LONG, const BSTR&,
                          IWbemContext*, IWbemServices** services) override
    {
        if (services == nullptr) return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        std::shared_ptr<CimRepository> repository;
        if (FAILED(OpenRepository(&repository))) return WBEM_E_FAILED;
        if (HRESULT hr = repository->FailureFor(WmiCall::ConnectServer, {}); FAILED(hr)) return hr;
        std::u16string name = networkResource.Str();
        for (char16_t& c : name) {
            if (c == u'/') c = u'\\';
        }
        if (name.rfind(u"\\\\.\\", 0) == 0) name.erase(0, 4);
        auto ns = repository->FindNamespace(name);
        if (!ns) return WBEM_E_INVALID_NAMESPACE;
        try {
            auto s = MakeComObject<CWbemServices>(repository, *ns);
            repository->NoteConnection();
            *services = s.Detach();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return WBEM_E_OUT_OF_MEMORY;
        }
    }
};

} // namespace

void RegisterWmiClasses()
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (IsClassRegistered(CLSID_WbemLocator)) return;
    DWORD cookie = 0;
    CoRegisterClass(CLSID_WbemLocator, u"", MakeComObject<CClassFactory<CWbemLocator>>().Get(), &cookie);
}

} // namespace plat::wmi
