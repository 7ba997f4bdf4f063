#include "platform/com/ErrorInfo.h"

namespace {

class CErrorObject final : public CUnknownImpl<ICreateErrorInfo, IErrorInfo> {
public:
    HRESULT GetGUID(GUID* guid) override { return Give(guid, m_guid); }
    HRESULT GetSource(BSTR* source) override { return Give(source, m_source); }
    HRESULT GetDescription(BSTR* description) override { return Give(description, m_description); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return Give(helpFile, m_helpFile); }
    HRESULT GetHelpContext(DWORD* helpContext) override { return Give(helpContext, m_helpContext); }

    HRESULT SetGUID(REFGUID guid) override { return Take(m_guid, guid); }
    HRESULT SetSource(const BSTR& source) override { return Take(m_source, source); }
    HRESULT SetDescription(const BSTR& description) override { return Take(m_description, description); }
    HRESULT SetHelpFile(const BSTR& helpFile) override { return Take(m_helpFile, helpFile); }
    HRESULT SetHelpContext(DWORD helpContext) override { return Take(m_helpContext, helpContext); }

private:
    template <class T>
    static HRESULT Give(T* out, const T& value)
    {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }
    template <class T>
    static HRESULT Take(T& field, const T& value)
    {
        field = value;
        return S_OK;
    }

    GUID m_guid{};
    BSTR m_source, m_description, m_helpFile;
    DWORD m_helpContext = 0;
};

thread_local CComPtr<IErrorInfo> t_errorInfo;

} // namespace

namespace plat {

HRESULT CreateErrorInfo(ICreateErrorInfo** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        *out = static_cast<ICreateErrorInfo*>(MakeComObject<CErrorObject>().Detach());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info)
{
    if (reserved != 0) return E_INVALIDARG;
    t_errorInfo = info;
    return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    if (!t_errorInfo) return S_FALSE;
    *out = t_errorInfo.Detach();
    return S_OK;
}

HRESULT SetThreadErrorInfo(REFGUID guid, const std::u16string& source, const std::u16string& description)
{
    CComPtr<ICreateErrorInfo> create;
    if (HRESULT hr = CreateErrorInfo(create.Receive()); FAILED(hr)) return hr;
    create->SetGUID(guid);
    create->SetSource(BSTR(source));
    create->SetDescription(BSTR(description));
    CComPtr<IErrorInfo> info;
    if (HRESULT hr = create.QueryInterface(info); FAILED(hr)) return hr;
    return SetErrorInfo(0, info.Get());
}

} // namespace plat
