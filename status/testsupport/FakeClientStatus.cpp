#include "status/testsupport/FakeClientStatus.h"

#include <algorithm>

#include "platform/base/WinError.h"
#include "platform/com/ClassTable.h"

namespace statustest {

namespace {

void PutInt32(std::uint8_t* p, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutUnits(std::uint8_t* p, const std::u16string& text, std::size_t units)
{
    for (std::size_t i = 0; i < text.size() && i + 1 < units; ++i) {
        p[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        p[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

using Shared = FakeClientStatusClass::Shared;

class CFakeClientStatus final : public CUnknownImpl<IClientStatus> {
public:
    explicit CFakeClientStatus(std::shared_ptr<Shared> shared) : m_shared(std::move(shared))
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->live;
    }
    ~CFakeClientStatus() override
    {
        std::lock_guard lock(m_shared->mutex);
        --m_shared->live;
    }

    HRESULT GetConnectionInfo(ConnectionRecordBytes* record) override
    {
        if (const HRESULT hr = Enter("GetConnectionInfo"); hr != S_OK) return hr;
        *record = WriteConnectionRecord(Answers().connection);
        return S_OK;
    }
    HRESULT GetClientInfo(PlatformDescriptionBytes* description) override
    {
        if (const HRESULT hr = Enter("GetClientInfo"); hr != S_OK) return hr;
        *description = Answers().client.ToImage();
        return S_OK;
    }
    HRESULT GetClientStatus(ClientStatusBytes* status) override
    {
        if (const HRESULT hr = Enter("GetClientStatus"); hr != S_OK) return hr;
        *status = WriteClientStatus(Answers().status);
        return S_OK;
    }
    HRESULT GetReserved(ReservedBytes*) override { return E_NOTIMPL; }
    HRESULT GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) override
    {
        if (const HRESULT hr = Enter("GetMonitorSettings"); hr != S_OK) return hr;
        *enabled = Answers().monitorEnabled;
        const std::vector<std::uint8_t> bytes = Answers().monitor.ToBytes();
        std::copy_n(bytes.begin(), record->size(), record->begin());
        PutInt32(record->data() + 8, Answers().monitorArchive);
        return S_OK;
    }
    HRESULT GetTraceLogSettings(TraceLogSettingsBytes* record) override
    {
        if (const HRESULT hr = Enter("GetTraceLogSettings"); hr != S_OK) return hr;
        const std::vector<std::uint8_t> bytes = Answers().trace.ToBytes();
        std::copy_n(bytes.begin(), record->size(), record->begin());
        return S_OK;
    }
    HRESULT GetAppProtInfo(std::int32_t* id, std::int32_t* enabled, std::int32_t* error) override
    {
        if (const HRESULT hr = Enter("GetAppProtInfo"); hr != S_OK) return hr;
        *id = Answers().appProtId;
        *enabled = Answers().appProtEnabled;
        *error = Answers().appProtError;
        return S_OK;
    }
    HRESULT IsWOLProxy(std::int32_t* proxy) override
    {
        if (const HRESULT hr = Enter("IsWOLProxy"); hr != S_OK) return hr;
        *proxy = Answers().wolProxy;
        return S_OK;
    }
    HRESULT GetSessionDocStatus(DWORD, std::int32_t*, std::int32_t*, BSTR*) override { return E_NOTIMPL; }

private:
    // The answers are set before the class is registered and not changed after.
    const FakeStatusAnswers& Answers() const { return m_shared->answers; }
    HRESULT Enter(const char* method)
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->calls.emplace_back(method);
        return m_shared->answers.Failure(method);
    }

    std::shared_ptr<Shared> m_shared;
};

class CFakeFactory final : public CUnknownImpl<IClassFactory> {
public:
    explicit CFakeFactory(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return MakeComObject<CFakeClientStatus>(m_shared)->QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace

HRESULT FakeStatusAnswers::Failure(const std::string& method) const
{
    for (const auto& [name, hr] : failures)
        if (name == method) return hr;
    return S_OK;
}

ConnectionRecordBytes WriteConnectionRecord(const ConnectionValues& v)
{
    ConnectionRecordBytes b{};
    PutInt32(b.data(), v.connected);
    PutInt32(b.data() + 4, static_cast<std::int32_t>(v.connectionTime & 0xFFFFFFFFu));
    PutInt32(b.data() + 8, static_cast<std::int32_t>(v.connectionTime >> 32));
    PutInt32(b.data() + 12, v.reconnectMinutes);
    PutUnits(b.data() + 16, v.host, 32);
    PutInt32(b.data() + 80, v.port);
    PutUnits(b.data() + 84, v.clientId, 64);
    PutUnits(b.data() + 212, v.serverId, 64);
    return b;
}

FakeStatusAnswers TypicalAnswers()
{
    FakeStatusAnswers a;
    a.connection.connected = 1;
    a.connection.reconnectMinutes = 5;
    a.connection.host = u"mgmt.example";
    a.connection.port = 4433;
    a.connection.clientId = u"{6F1C2A4B-93D0-4E55-8A7B-2C4D6E8F0A1B}";
    a.connection.serverId = u"SRV-0042";
    using F = PlatformDescription;
    a.client.Set(F::ComputerName, u"OFFICE-PC-17");
    a.client.Set(F::Description, u"Reception desk");
    a.client.Set(F::UserName, u"alice");
    a.client.Set(F::DnsName, u"office-pc-17.example");
    a.client.Set(F::IpAddress, u"192.0.2.17");
    a.client.Set(F::MacAddress, u"00:1A:2B:3C:4D:5E");
    a.client.Set(F::WindowsVersionName, u"Debian GNU/Linux 12");
    a.client.Set(F::Bios, u"1.4.2, 03/15/24");
    a.client.Set(F::Processor, u"x86 Family 6 Model 154 GenuineIntel ~2400 Mhz");
    a.client.Set(F::WindowsVersionNumbers, u"6.01.7601");
    a.client.Set(F::PhysicalMemory, u"16318436Kb");
    a.status = {0x2A, 0, 1, 0x31, 0, 1, 0x07, 0};
    a.monitorEnabled = 1;
    a.monitor.MonitorId = 0x31;
    a.monitor.SendLogsToServer = 1;
    a.monitor.SendLogsTime = (1ull * 3600 + 1 * 60 + 1) * 10000000ull;
    a.monitor.EnableUserActivity = 1;
    a.monitor.EnableHourlyDetail = 0;
    a.monitorArchive = 1;
    a.trace = {0x07, 3, 1048576, 5};
    a.appProtId = 0x12;
    a.appProtEnabled = 1;
    a.wolProxy = 0;
    return a;
}

FakeClientStatusClass::FakeClientStatusClass(FakeStatusAnswers answers) : m_shared(std::make_shared<Shared>())
{
    m_shared->answers = std::move(answers);
    CComPtr<IClassFactory> factory = MakeComObject<CFakeFactory>(m_shared);
    if (FAILED(plat::CoRegisterClass(CLSID_KestrovaQXService, u"", factory.Get(), &m_cookie))) m_cookie = 0;
}

FakeClientStatusClass::~FakeClientStatusClass()
{
    if (m_cookie != 0) plat::CoRevokeClass(m_cookie);
}

std::vector<std::string> FakeClientStatusClass::Calls() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->calls;
}

int FakeClientStatusClass::LiveObjects() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->live;
}

} // namespace statustest
