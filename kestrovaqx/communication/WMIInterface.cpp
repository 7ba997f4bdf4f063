#include "kestrovaqx/communication/WMIInterface.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "common/ErrorReporting.h"
#include "common/QuorlanException.h"
#include "common/XMLSerializeHelpers.h"
#include "kestrovaqx/config/WakeUpDevice.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClientSecurity.h"
#include "platform/registry/Registry.h"

namespace {

using XMLSerializeHelpers::EscapeXMLString;

// A time-out is asked again this often in a row before the enumeration ends.
constexpr int kTimeoutRetries = 4;
// What is read of a registry value's data, and the longest name taken.
constexpr std::size_t kMaxRegistryData = 1024;
constexpr std::size_t kMaxRegistryName = 512;

constexpr char16_t kAdapterClassKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}\\";

std::u16string Decimal(long long value) { return plat::Utf8ToUtf16(std::to_string(value)); }

enum class Step { Object, End, UnknownClass };

// The next object of an enumeration, retrying time-outs.
Step NextObject(IEnumWbemClassObject* e, CComPtr<IWbemClassObject>& object, bool endOnInvalidOperation)
{
    for (int timeouts = 0;;) {
        object.Reset();
        ULONG returned = 0;
        const HRESULT hr = e->Next(WBEM_INFINITE, 1, object.Receive(), &returned);
        if (hr == WBEM_S_TIMEDOUT) {
            if (++timeouts > kTimeoutRetries) return Step::End;
            continue;
        }
        if (hr == WBEM_E_INVALID_CLASS) return Step::UnknownClass;
        if (hr == WBEM_S_FALSE || hr == WBEM_E_NOT_SUPPORTED || (endOnInvalidOperation && hr == WBEM_E_INVALID_OPERATION))
            return Step::End;
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to advance WMI class object enum");
        return returned == 1 && object ? Step::Object : Step::End;
    }
}

CComPtr<IEnumWbemClassObject> Query(IWbemServices* services, std::u16string_view className)
{
    CComPtr<IEnumWbemClassObject> e;
    const HRESULT hr = services->ExecQuery(BSTR(u"WQL"), BSTR(u"SELECT * FROM " + std::u16string(className)),
                                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, e.Receive());
    if (hr == WBEM_E_NOT_FOUND || hr == WBEM_E_INVALID_CLASS) return {};
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to execute WMI query");
    return e;
}

// A registry value's data as text: at most kMaxRegistryData bytes taken as
// UTF-16 up to the first NUL, an odd last byte ignored.
std::u16string RegistryText(const std::vector<BYTE>& data)
{
    const std::size_t units = std::min(data.size(), kMaxRegistryData) / 2;
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        const auto c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

// A registry value name that can stand as an attribute name of "Param".
bool IsAttributeName(std::u16string_view name)
{
    if (name.empty() || name.size() > kMaxRegistryName || name == u"Name" || name == u"CurrentValue") return false;
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
    if (!letter(name.front())) return false;
    for (char16_t c : name) {
        if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'.' && c != u'-') return false;
    }
    return true;
}

struct WakeClass {
    const char16_t* className;
    const char16_t* setting; // the second property besides "Active"
    const char* activeFailure;
    const char* settingFailure;
};
constexpr WakeClass kDeviceEnable = {u"MSPower_DeviceEnable", u"Enable", "Failed to retrieve Active for MSPower_DeviceEnable",
                                     "Failed to retrieve Enable for MSPower_DeviceEnable"};
constexpr WakeClass kWakeEnable = {u"MSPower_DeviceWakeEnable", u"Enable",
                                   "Failed to retrieve Active for MSPower_DeviceWakeEnable",
                                   "Failed to retrieve Enable for MSPower_DeviceWakeEnable"};
constexpr WakeClass kMagicPacketOnly = {u"MSNdis_DeviceWakeOnMagicPacketOnly", u"EnableWakeOnMagicPacketOnly",
                                        "Failed to retrieve Active for MSNdis_DeviceWakeOnMagicPacketOnly",
                                        "Failed to retrieve EnableWakeOnMagicPacketOnly for MSNdis_DeviceWakeOnMagicPacketOnly"};

} // namespace

CWMIInterface::CWMIInterface()
{
    const HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "CoInitializeEx failed");
    m_comInitialized = true;
    plat::wmi::RegisterWmiClasses();
}

CWMIInterface::~CWMIInterface()
{
    m_services.Reset();
    m_locator.Reset();
    if (m_comInitialized) plat::CoUninitialize();
}

bool CWMIInterface::Connect(const std::u16string& wmiNamespace)
{
    if (m_connected && m_namespace == wmiNamespace) return true;
    if (m_connected) {
        m_services.Reset();
        m_connected = false;
        m_namespace.clear();
    }
    if (!m_locator) {
        const HRESULT hr = plat::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                                  IWbemLocator::kIID, m_locator.ReceiveVoid());
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "CoCreateInstance failed to create the WMI Locater");
    }
    CComPtr<IWbemServices> services;
    HRESULT hr = m_locator->ConnectServer(BSTR(wmiNamespace), BSTR(), BSTR(), BSTR(), 0, BSTR(), nullptr, services.Receive());
    if (FAILED(hr) || !services) ThrowHResultA(QX_HERE, FAILED(hr) ? hr : E_POINTER, "WMI Locater failed to connect to the namespace");
    hr = plat::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "SetProxyBlanket failed on WMI Services interface");
    m_services = std::move(services);
    m_connected = true;
    m_namespace = wmiNamespace;
    return m_connected;
}

void CWMIInterface::GatherClassData(const CCIMRequestData& request, std::u16string& out, std::vector<std::u16string>& errors)
{
    CTraceScope trace(u"CWMIInterface::GatherClassData");
    out += u"<Inventory>\n";
    for (const auto& [wmiNamespace, cls] : request.GetClasses()) {
        bool connected = false;
        try {
            connected = Connect(wmiNamespace);
        } catch (const CQuorlanException&) {
            // Logged where it was raised; the caller records the error text.
        }
        if (!connected) {
            errors.push_back(u"Failed to connect to WMI: " + wmiNamespace);
            continue;
        }
        CComPtr<IEnumWbemClassObject> e = Query(m_services.Get(), cls.GetClassName());
        if (!e) continue;
        CComPtr<IWbemClassObject> instance;
        // WMI may name an unknown class only when the first object is asked for.
        Step step = NextObject(e.Get(), instance, false);
        if (step == Step::UnknownClass) continue;
        const std::u16string& name = cls.GetClassName();
        out += u"<" + name + u">\n";
        while (step == Step::Object) {
            WriteInstance(cls, instance.Get(), out);
            step = NextObject(e.Get(), instance, false);
        }
        out += u"</" + name + u">\n";
    }
    out += u"</Inventory>\n";
}

void CWMIInterface::WriteInstance(const CCIMClassRequestData& request, IWbemClassObject* instance, std::u16string& out)
{
    const std::u16string element = request.GetClassName() + u"Instance";
    out += u"<" + element + u">\n";
    if (request.GetPropertyMode() == kPropertyModeInclude) {
        for (const std::u16string& name : request.GetProperties()) {
            VARIANT value;
            CIMTYPE type = 0;
            const HRESULT hr = instance->Get(name.c_str(), 0, &value, &type, nullptr);
            if (hr == WBEM_E_NOT_FOUND) continue;
            if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to get requested property from WMI class object");
            WriteProperty(name, value, type, out);
        }
    } else {
        HRESULT hr = instance->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to begin WMI class object property enum");
        for (;;) {
            BSTR name;
            VARIANT value;
            CIMTYPE type = 0;
            hr = instance->Next(0, &name, &value, &type, nullptr);
            if (hr == WBEM_S_NO_MORE_DATA) break;
            if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to advance WMI class object property enum");
            if (request.GetPropertyMode() == kPropertyModeExclude && request.HasProperty(name.View())) continue;
            WriteProperty(name.View(), value, type, out);
        }
        hr = instance->EndEnumeration();
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to end WMI class object property enum");
    }
    const std::u16string upper = plat::ToUpperCopy(request.GetClassName());
    if (upper.find(u"NETWORKADAPTER") != std::u16string::npos) {
        GatherNICSupplementalData(instance, out);
        GatherNICRegistryData(instance, out);
    } else if (upper.find(u"KEYBOARD") != std::u16string::npos || upper.find(u"POINTINGDEVICE") != std::u16string::npos) {
        GatherHIDSupplementalData(instance, out);
    }
    out += u"</" + element + u">\n";
}

void CWMIInterface::GatherNICSupplementalData(IWbemClassObject* adapter, std::u16string& out)
{
    GatherWakeData(adapter, true, out);
}

void CWMIInterface::GatherHIDSupplementalData(IWbemClassObject* device, std::u16string& out)
{
    GatherWakeData(device, false, out);
}

void CWMIInterface::GatherWakeData(IWbemClassObject* device, bool adapter, std::u16string& out)
{
    const std::u16string previous = m_namespace;
    if (!Connect(u"root\\wmi")) ThrowSanityFailureA(QX_HERE, "Failed to connect to WMI namespace");
    const WakeClass* adapterClasses[] = {&kDeviceEnable, &kWakeEnable, &kMagicPacketOnly};
    const WakeClass* deviceClasses[] = {&kWakeEnable};
    for (const WakeClass* wake : adapter ? std::span<const WakeClass* const>(adapterClasses)
                                         : std::span<const WakeClass* const>(deviceClasses)) {
        CComPtr<IWbemClassObject> match = FindPNPMatchingClassObject(device, wake->className);
        if (!match) continue;
        out += u"<" + std::u16string(wake->className) + u">\n";
        for (auto [property, failure] : {std::pair(u"Active", wake->activeFailure), std::pair(wake->setting, wake->settingFailure)}) {
            VARIANT value;
            CIMTYPE type = 0;
            const HRESULT hr = match->Get(property, 0, &value, &type, nullptr);
            if (hr == WBEM_E_NOT_FOUND) {
                // WMI gives no type for a property the object lacks.
                value.Clear();
                type = 0;
            } else if (FAILED(hr)) {
                ThrowHResultA(QX_HERE, hr, failure);
            }
            WriteProperty(property, value, type, out);
        }
        out += u"</" + std::u16string(wake->className) + u">\n";
    }
    if (!Connect(previous)) ThrowSanityFailureA(QX_HERE, "Failed to connect to WMI namespace");
}

CComPtr<IWbemClassObject> CWMIInterface::FindPNPMatchingClassObject(IWbemClassObject* source, const std::u16string& wmiClass)
{
    VARIANT id;
    HRESULT hr = source->Get(u"PNPDeviceID", 0, &id, nullptr, nullptr);
    if (hr == WBEM_E_NOT_FOUND || (SUCCEEDED(hr) && id.Type() == VT_NULL)) return {};
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to retrieve PNPDeviceID from source object");
    VARIANT text;
    if (FAILED(plat::VariantChangeType(&text, &id, 0, VT_BSTR))) return {};
    // "PCI\VEN_8086&DEV_100E\3&61AAA01&0&10" -> "VEN_8086&DEV_100E", as the wake-up
    // device list cuts it. An empty part would match every instance.
    const std::u16string pattern = DeviceIdFromPnpId(text.BstrVal().View());
    if (pattern.empty()) return {};

    CComPtr<IEnumWbemClassObject> e = Query(m_services.Get(), wmiClass);
    if (!e) return {};
    CComPtr<IWbemClassObject> instance;
    while (NextObject(e.Get(), instance, true) == Step::Object) {
        VARIANT name;
        hr = instance->Get(u"InstanceName", 0, &name, nullptr, nullptr);
        if (hr == WBEM_E_NOT_FOUND) return {};
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to retrieve InstanceName from object");
        if (name.Type() != VT_BSTR) continue;
        if (plat::ToUpperCopy(name.BstrVal().View()).find(pattern) != std::u16string::npos) return instance;
    }
    return {};
}

void CWMIInterface::GatherNICRegistryData(IWbemClassObject* adapter, std::u16string& out)
{
    VARIANT index;
    HRESULT hr = adapter->Get(u"Index", 0, &index, nullptr, nullptr);
    VARIANT number;
    if (SUCCEEDED(hr)) hr = plat::VariantChangeType(&number, &index, 0, VT_UI4);
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to retrieve Index for NetworkInterface");
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(number.UIntVal()));

    plat::RegKey adapterKey;
    LONG rc = adapterKey.Open(HKEY_LOCAL_MACHINE, kAdapterClassKey + plat::Utf8ToUtf16(digits), KEY_READ);
    if (rc != ERROR_SUCCESS) ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(rc), "RegOpenKeyEx");
    plat::RegKey params;
    if (params.Open(adapterKey, u"Ndi\\Params", KEY_READ) != ERROR_SUCCESS) return;

    // Each value of a key in turn: f(name, text).
    auto forEachValue = [](HKEY key, auto&& f) {
        for (DWORD i = 0;; ++i) {
            std::u16string name;
            std::vector<BYTE> data;
            const LONG result = plat::RegEnumValue(key, i, &name, nullptr, &data);
            if (result == ERROR_NO_MORE_ITEMS) return;
            if (result != ERROR_SUCCESS) ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegEnumValue");
            if (name.size() <= kMaxRegistryName) f(name, RegistryText(data));
        }
    };

    out += u"<RegistryParams>\n";
    for (DWORD i = 0;; ++i) {
        std::u16string subKey;
        rc = plat::RegEnumKeyEx(params, i, &subKey);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(rc), "RegEnumKeyEx");
        plat::RegKey param;
        if (param.Open(params, subKey, KEY_READ) != ERROR_SUCCESS) continue;
        out += u"<Param Name=\"" + EscapeXMLString(subKey) + u"\" ";
        std::vector<BYTE> current;
        if (plat::RegQueryValueBytes(adapterKey, subKey, nullptr, &current) == ERROR_SUCCESS)
            out += u"CurrentValue=\"" + EscapeXMLString(RegistryText(current)) + u"\" ";
        forEachValue(param, [&](const std::u16string& name, const std::u16string& text) {
            // A name that is no XML name would make the answer unreadable.
            if (IsAttributeName(name)) out += EscapeXMLString(name) + u"=\"" + EscapeXMLString(text) + u"\" ";
        });
        out += u">\n";
        plat::RegKey choices;
        if (choices.Open(param, u"enum", KEY_READ) == ERROR_SUCCESS) {
            forEachValue(choices, [&](const std::u16string& name, const std::u16string& text) {
                out += u"<Enum Name=\"" + EscapeXMLString(text) + u"\" Value=\"" + EscapeXMLString(name) + u"\"/>\n";
            });
        }
        out += u"</Param>\n";
    }
    out += u"</RegistryParams>\n";
}

void CWMIInterface::WriteProperty(std::u16string_view name, const VARIANT& value, CIMTYPE type, std::u16string& out)
{
    if (!IsValidWmiName(name)) {
        Log(qxlog::Warn(), u"Ignoring invalid property {0:%s}.", name);
        return;
    }
    const std::u16string tag(name);
    out += u"\t<" + tag;
    if (value.Type() == VT_BSTR) {
        out += u">" + EscapeXMLString(value.BstrVal().View()) + u"</" + tag + u">\n";
        return;
    }
    out += u" vt_type=\"" + Decimal(value.Type()) + u"\" cim_type=\"" + Decimal(type) + u"\"";
    if ((type & CIM_FLAG_ARRAY) != 0 && value.IsArray()) {
        std::u16string items;
        if (SUCCEEDED(WriteArrayValue(name, value, type, items))) {
            out += u">" + items + u"\t</" + tag + u">\n";
            return;
        }
    } else if (!value.IsArray() && value.Type() != VT_NULL && value.Type() != VT_EMPTY) {
        VARIANT text;
        if (SUCCEEDED(plat::VariantChangeType(&text, &value, 0, VT_BSTR))) {
            out += u">" + EscapeXMLString(text.BstrVal().View()) + u"</" + tag + u">\n";
            return;
        }
    }
    out += u"/>\n";
}

HRESULT CWMIInterface::WriteArrayValue(std::u16string_view name, const VARIANT& value, CIMTYPE type, std::u16string& items)
{
    items.clear();
    const SAFEARRAY* array = value.ArrayVal();
    if (array == nullptr) return E_INVALIDARG;
    const CIMTYPE element = type & ~CIM_FLAG_ARRAY;
    if (element != CIM_SINT32 && element != CIM_UINT16 && element != CIM_STRING) return DISP_E_BADVARTYPE;
    if (array->Count() == 0) return S_OK;
    std::u16string lines = u"\r\n";
    for (LONG i = array->LBound(); i <= array->UBound(); ++i) {
        VARIANT item;
        VARIANT converted;
        HRESULT hr = array->GetElement(i, &item);
        if (SUCCEEDED(hr)) hr = plat::VariantChangeType(&converted, &item, 0, element == CIM_STRING ? VT_BSTR : VT_I4);
        if (FAILED(hr)) return hr;
        std::u16string text;
        if (element == CIM_STRING)
            text = EscapeXMLString(converted.BstrVal().View());
        else if (element == CIM_UINT16)
            text = Decimal(converted.IntVal() & 0xFFFF); // WMI hands 16-bit items out in 32-bit slots
        else
            text = Decimal(converted.IntVal());
        lines += u"\t\t<element name=\"" + EscapeXMLString(name) + u"\">" + text + u"</element>\r\n";
    }
    items = std::move(lines);
    return S_OK;
}
