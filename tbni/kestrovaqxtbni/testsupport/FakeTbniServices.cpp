#include "tbni/kestrovaqxtbni/testsupport/FakeTbniServices.h"

#include "platform/base/WinError.h"

namespace tbnitest {

namespace {

using Shared = FakeTbniService::Shared;

class CFakeClientStatus final : public CUnknownImpl<IClientStatus> {
public:
    explicit CFakeClientStatus(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    HRESULT GetConnectionInfo(ConnectionRecordBytes*) override { return E_NOTIMPL; }
    HRESULT GetClientInfo(PlatformDescriptionBytes*) override { return E_NOTIMPL; }
    HRESULT GetClientStatus(ClientStatusBytes*) override { return E_NOTIMPL; }
    HRESULT GetReserved(ReservedBytes*) override { return E_NOTIMPL; }
    HRESULT GetMonitorSettings(std::int32_t*, MonitorSettingsBytes*) override { return E_NOTIMPL; }
    HRESULT GetTraceLogSettings(TraceLogSettingsBytes*) override { return E_NOTIMPL; }
    HRESULT GetAppProtInfo(std::int32_t*, std::int32_t*, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT IsWOLProxy(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT GetSessionDocStatus(DWORD sessionId, std::int32_t* found, std::int32_t* seconds, BSTR* folder) override
    {
        std::lock_guard lock(m_shared->mutex);
        FakeTbniState& s = m_shared->state;
        s.docStatusSessions.push_back(sessionId);
        if (FAILED(s.docStatusFailure)) return s.docStatusFailure;
        *found = s.found;
        *seconds = static_cast<std::int32_t>(s.storeSeconds);
        *folder = BSTR(s.folder);
        return S_OK;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

class CFakePredictiveControl final : public CUnknownImpl<IPredictiveControl> {
public:
    explicit CFakePredictiveControl(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    HRESULT GetIDsOfNames(REFIID, const char16_t* const*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT GetPredictedUsage(std::uint16_t*, std::int32_t) override { return E_NOTIMPL; }
    HRESULT GetCurrentUsage(std::uint16_t*, std::int32_t) override { return E_NOTIMPL; }
    HRESULT get_AdaptiveThreshold(float* value) override
    {
        std::lock_guard lock(m_shared->mutex);
        if (FAILED(m_shared->state.thresholdFailure)) return m_shared->state.thresholdFailure;
        *value = m_shared->state.threshold;
        return S_OK;
    }
    HRESULT put_AdaptiveThreshold(float value) override
    {
        std::lock_guard lock(m_shared->mutex);
        if (FAILED(m_shared->state.thresholdFailure)) return m_shared->state.thresholdFailure;
        m_shared->state.thresholdsWritten.push_back(value);
        m_shared->state.threshold = value;
        return S_OK;
    }
    HRESULT SetPresentationMode(std::int32_t seconds) override
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->state.presentationWritten.push_back(seconds);
        m_shared->state.presentationLeft = seconds;
        return S_OK;
    }
    HRESULT GetPresentationModeTimeLeft(std::int32_t* seconds) override
    {
        std::lock_guard lock(m_shared->mutex);
        *seconds = m_shared->state.presentationLeft;
        return S_OK;
    }
    HRESULT GetAdaptiveStatus(std::int32_t* status) override
    {
        std::lock_guard lock(m_shared->mutex);
        if (FAILED(m_shared->state.adaptiveStatusFailure)) return m_shared->state.adaptiveStatusFailure;
        *status = m_shared->state.adaptiveStatus;
        return S_OK;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

HRESULT CreateFailure(const std::shared_ptr<Shared>& shared)
{
    std::lock_guard lock(shared->mutex);
    return shared->state.createFailure;
}

} // namespace

FakeTbniService::FakeTbniService() : m_shared(std::make_shared<Shared>()) {}

TbniServices FakeTbniService::Services() const
{
    TbniServices services;
    services.clientStatus = [shared = m_shared](CComPtr<IClientStatus>& out) {
        if (const HRESULT hr = CreateFailure(shared); FAILED(hr)) return hr;
        out = new CFakeClientStatus(shared);
        return S_OK;
    };
    services.predictiveControl = [shared = m_shared](CComPtr<IPredictiveControl>& out) {
        if (const HRESULT hr = CreateFailure(shared); FAILED(hr)) return hr;
        out = new CFakePredictiveControl(shared);
        return S_OK;
    };
    return services;
}

} // namespace tbnitest
