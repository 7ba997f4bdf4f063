#include "common/WMIConnection.h"

#include "common/ErrorReporting.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClientSecurity.h"
#include "platform/com/ComError.h"

CWMIConnection::CWMIConnection()
{
    HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Call to CoInitializeEx failed.");
    m_comInitialized = true;
    // WMI comes with the system; the stand-in registers its locator on first use.
    plat::wmi::RegisterWmiClasses();
}

CWMIConnection::~CWMIConnection()
{
    Disconnect();
    if (m_comInitialized) plat::CoUninitialize();
}

void CWMIConnection::Connect(const std::u16string& wmiNamespace)
{
    if (m_services && m_namespace == wmiNamespace) return;
    Disconnect();
    try {
        CComPtr<IWbemLocator> locator;
        HRESULT hr = plat::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                            IWbemLocator::kIID, locator.ReceiveVoid());
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "CoCreateInstance failed to create the WMI Locator");
        if (!locator) ThrowSanityFailureA(QX_HERE, "Failed to create the WMI Locator.");

        CComPtr<IWbemServices> services;
        hr = locator->ConnectServer(BSTR(wmiNamespace), BSTR(), BSTR(), BSTR(), 0, BSTR(), nullptr,
                                    services.Receive());
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "WMI Locater failed to connect to the namespace");
        if (hr != S_OK) ThrowSanityFailure(QX_HERE, u"Unexpected error connecting to the namespace {0:%s}", wmiNamespace);
        if (!services) ThrowSanityFailureA(QX_HERE, "Unexpected NULL WMI locator.");

        hr = plat::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, nullptr,
                                     RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "SetProxyBlanket failed on WMI Services interface");

        m_services = std::move(services);
        m_namespace = wmiNamespace;
    } catch (...) {
        Disconnect();
        throw;
    }
}

void CWMIConnection::Disconnect() noexcept
{
    m_namespace.clear();
    m_services.Reset();
}

CWMIResultSet CWMIConnection::ExecuteQuery(const char16_t* query)
{
    return ExecuteQuery(std::u16string(query ? query : u""));
}

CWMIResultSet CWMIConnection::ExecuteQuery(const std::u16string& query)
{
    if (!m_services) ThrowSanityFailureA(QX_HERE, "ExecuteQuery called when not connected to WMI");
    CComPtr<IEnumWbemClassObject> enumerator;
    HRESULT hr = m_services->ExecQuery(BSTR(u"WQL"), BSTR(query), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                       nullptr, enumerator.Receive());
    if (FAILED(hr)) ThrowHResult(QX_HERE, hr, u"Failed to execute WMI query \"{0:%s}\"", query);
    return CWMIResultSet(m_services, std::move(enumerator));
}

// ---- CWMIResultSet -----------------------------------------------------------------

namespace {
constexpr const char* kNotPositioned = "The WMI result set is not positioned at an object.";
} // namespace

CWMIResultSet::CWMIResultSet(CComPtr<IWbemServices> services, CComPtr<IEnumWbemClassObject> enumerator)
    : m_services(std::move(services)), m_enumerator(std::move(enumerator))
{
}

bool CWMIResultSet::Next()
{
    m_current.Reset();
    if (!m_enumerator) ThrowSanityFailureA(QX_HERE, "The WMI result set is not valid.");
    CComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    HRESULT hr = m_enumerator->Next(WBEM_INFINITE, 1, object.Receive(), &returned);
    if (hr == WBEM_E_NOT_SUPPORTED || hr == WBEM_E_INVALID_CLASS || hr == WBEM_E_INVALID_OPERATION)
        throw CWMINotSupported();
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to advance WMI class object enum");
    if (hr == WBEM_S_NO_ERROR && returned == 1 && object) {
        m_current = std::move(object);
        if (m_className.empty()) m_className = GetField(u"__CLASS");
    }
    return static_cast<bool>(m_current);
}

void CWMIResultSet::GetFieldImp(const std::u16string& name, VARIANT& value)
{
    if (!m_current) ThrowSanityFailureA(QX_HERE, kNotPositioned);
    plat::VariantInit(&value);
    HRESULT hr = m_current->Get(name.c_str(), 0, &value, nullptr, nullptr);
    if (FAILED(hr))
        ThrowHResult(QX_HERE, hr, u"Failed to retrieve field {0:%s} from object of class {1:%s}", name, m_className);
}

std::u16string CWMIResultSet::GetField(const std::u16string& name)
{
    VARIANT value;
    GetFieldImp(name, value);
    if (value.Type() == VT_NULL) ThrowSanityFailure(QX_HERE, u"The field is NULL");
    if (value.Type() == VT_BSTR) return value.BstrVal().Str();
    VARIANT text;
    HRESULT hr = plat::VariantChangeType(&text, &value, 0, VT_BSTR);
    if (FAILED(hr)) throw plat::_com_error(hr);
    return text.BstrVal().Str();
}

bool CWMIResultSet::IsFieldNull(const std::u16string& name)
{
    VARIANT value;
    GetFieldImp(name, value);
    return value.Type() == VT_NULL;
}

void CWMIResultSet::SetFieldImp(const std::u16string& name, VARIANT& value)
{
    struct ClearAfter {
        VARIANT& v;
        ~ClearAfter() { plat::VariantClear(&v); }
    } clear{value};
    if (!m_current) ThrowSanityFailureA(QX_HERE, kNotPositioned);
    HRESULT hr = m_current->Put(name.c_str(), 0, &value, static_cast<CIMTYPE>(value.Type()));
    if (FAILED(hr)) ThrowHResult(QX_HERE, hr, u"Failed to set field {0:%s} of object of class {1:%s}", name, m_className);
}

HRESULT CWMIResultSet::SaveCurrent()
{
    if (!m_services) ThrowSanityFailureA(QX_HERE, "The Wbem services object is not set for the class.");
    if (!m_current) ThrowSanityFailureA(QX_HERE, kNotPositioned);
    HRESULT hr = m_services->PutInstance(m_current.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
    if (FAILED(hr)) ThrowHResult(QX_HERE, hr, u"Failed to put object of class {0:%s}", m_className);
    return hr;
}
