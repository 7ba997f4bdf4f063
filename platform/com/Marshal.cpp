#include "platform/com/Marshal.h"

#include <mutex>

#include "platform/base/WinError.h"

namespace {

class CInterfaceStream final : public CUnknownImpl<IStream> {
public:
    explicit CInterfaceStream(CComPtr<IUnknown> object) : m_object(std::move(object)) {}

    // The held reference, once.
    CComPtr<IUnknown> Take()
    {
        std::lock_guard lock(m_mutex);
        return std::move(m_object);
    }

private:
    std::mutex m_mutex;
    CComPtr<IUnknown> m_object;
};

} // namespace

namespace plat {

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream)
{
    if (stream == nullptr) return E_INVALIDARG;
    *stream = nullptr;
    if (object == nullptr) return E_INVALIDARG;
    CComPtr<IUnknown> held;
    if (const HRESULT hr = object->QueryInterface(iid, held.ReceiveVoid()); FAILED(hr)) return hr;
    try {
        CComPtr<IStream> made(MakeComObject<CInterfaceStream>(std::move(held)).Get());
        *stream = made.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** object)
{
    if (stream == nullptr || object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    CComPtr<IStream> owned;
    owned.Attach(stream);
    auto* ours = dynamic_cast<CInterfaceStream*>(stream);
    if (ours == nullptr) return CO_E_OBJNOTCONNECTED;
    const CComPtr<IUnknown> held = ours->Take();
    if (!held) return CO_E_OBJNOTCONNECTED;
    return held->QueryInterface(iid, object);
}

} // namespace plat
