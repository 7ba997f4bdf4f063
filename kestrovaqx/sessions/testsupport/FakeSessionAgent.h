#pragma once
// A session agent's object for tests: records what the service asked of it and
// answers as told. Ping can be held until released, to stand for a hung agent.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"

class CFakeSessionAgent final : public CUnknownImpl<IKestrovaQXSession> {
public:
    HRESULT NoOpA() override { return S_OK; }
    HRESULT NoOpB() override { return S_OK; }
    HRESULT FreeBuffer(void*) override { return E_INVALIDARG; }
    HRESULT NotImplementedA() override { return E_NOTIMPL; }
    HRESULT Ping() override
    {
        std::unique_lock lock(m_mutex);
        ++pings;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_holdPing; });
        return pingResult;
    }
    HRESULT Quit() override
    {
        std::lock_guard lock(m_mutex);
        ++quits;
        return S_OK;
    }
    HRESULT SetSessionNotify(IUnknown*) override { return S_OK; }
    HRESULT OnConfigurationChanged(IUnknown* scripts) override
    {
        std::lock_guard lock(m_mutex);
        configurations.push_back(CComPtr<IUnknown>(scripts));
        return S_OK;
    }
    HRESULT OnStateChange(IUnknown*) override { return S_OK; }
    HRESULT GetLastDocumentSaveTime(std::int32_t* found, FILETIME* time) override
    {
        if (found == nullptr || time == nullptr) return E_POINTER;
        *found = 1;
        *time = saveTime;
        return S_OK;
    }
    HRESULT GetSavedDocuments(IUnknown**) override { return E_NOTIMPL; }
    HRESULT NotImplementedB(IUnknown*, void**) override { return E_NOTIMPL; }
    HRESULT RestoreSavedDocument(IUnknown*) override { return E_NOTIMPL; }
    HRESULT NotImplementedC(void*) override { return E_NOTIMPL; }
    HRESULT SetShowTBNI(std::int32_t show) override
    {
        std::lock_guard lock(m_mutex);
        shows.push_back(show);
        return S_OK;
    }
    HRESULT SetUsername(const BSTR&) override { return S_OK; }
    HRESULT RequestSessionWakeSetting(std::int16_t, std::int16_t, std::int16_t, std::int16_t, std::int16_t,
                                      std::unique_ptr<SAFEARRAY>* deviceIds) override
    {
        std::lock_guard lock(m_mutex);
        ++wakeRequests;
        auto array = plat::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(wakeIds.size()));
        for (std::size_t i = 0; i < wakeIds.size(); ++i)
            array->PutElement(static_cast<LONG>(i), VARIANT::FromBstr(BSTR(wakeIds[i])));
        *deviceIds = std::move(array);
        return wakeResult;
    }
    HRESULT GetDocStorePath(BSTR* path) override
    {
        if (path == nullptr) return E_POINTER;
        *path = BSTR(u"/docs");
        return S_OK;
    }

    // Holds every Ping until ReleasePing; WaitForPing returns once one is held.
    void HoldPing()
    {
        std::lock_guard lock(m_mutex);
        m_holdPing = true;
    }
    void WaitForPing()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return pings > 0; });
    }
    // Whether a Ping came within the wait.
    bool AwaitPing(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, wait, [this] { return pings > 0; });
    }
    void ReleasePing()
    {
        std::lock_guard lock(m_mutex);
        m_holdPing = false;
        m_changed.notify_all();
    }
    std::vector<std::int32_t> Shows()
    {
        std::lock_guard lock(m_mutex);
        return shows;
    }

    HRESULT pingResult = S_OK;
    HRESULT wakeResult = S_OK;
    std::vector<std::u16string> wakeIds;
    FILETIME saveTime = 0;
    int pings = 0;
    int quits = 0;
    int wakeRequests = 0;
    std::vector<std::int32_t> shows;
    std::vector<CComPtr<IUnknown>> configurations;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holdPing = false;
};
