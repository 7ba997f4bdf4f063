#include "platform/crypto/ScriptSigner.h"

#include <mutex>
#include <new>

#include "platform/base/Text.h"
#include "platform/com/ErrorInfo.h"
#include "platform/crypto/ScriptSignature.h"

namespace plat::crypto {
namespace {

class CScriptSigner final : public CUnknownImpl<IScriptSigner> {
public:
    explicit CScriptSigner(TrustedKeys keys) : m_keys(std::move(keys)) {}

    HRESULT Verify(const BSTR& extension, const BSTR& text, VARIANT_BOOL, VARIANT_BOOL* good) override
    {
        if (good == nullptr) return E_POINTER;
        *good = VARIANT_FALSE;
        try {
            ScriptVerdict verdict = VerifyScriptText(m_keys, extension.View(), text.View());
            *good = verdict.Good() ? VARIANT_TRUE : VARIANT_FALSE;
            std::lock_guard lock(m_mutex);
            m_refusal = std::move(verdict.reason);
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

    HRESULT GetRefusalReason(BSTR* reason) override
    {
        if (reason == nullptr) return E_POINTER;
        std::lock_guard lock(m_mutex);
        *reason = BSTR(m_refusal);
        return S_OK;
    }

private:
    const TrustedKeys m_keys;
    std::mutex m_mutex;
    std::u16string m_refusal;
};

void SetErrorText(const std::u16string& description)
{
    plat::SetThreadErrorInfo(IScriptSigner::kIID, u"ScriptSigner", description);
}

class CScriptSignerFactory final : public CUnknownImpl<IClassFactory> {
public:
    CScriptSignerFactory(std::string path, std::function<void(const SkippedKeyLine&)> onSkippedLine)
        : m_path(std::move(path)), m_onSkippedLine(std::move(onSkippedLine))
    {
    }

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        try {
            CComPtr<IScriptSigner> signer;
            std::vector<SkippedKeyLine> skipped;
            const HRESULT hr = CreateScriptSigner(m_path, signer.Receive(), &skipped);
            if (m_onSkippedLine) {
                for (const SkippedKeyLine& line : skipped) m_onSkippedLine(line);
            }
            if (FAILED(hr)) return hr;
            return signer->QueryInterface(iid, object);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    const std::string m_path;
    const std::function<void(const SkippedKeyLine&)> m_onSkippedLine;
};

} // namespace

HRESULT CreateScriptSigner(std::string_view trustFilePath, IScriptSigner** signer, std::vector<SkippedKeyLine>* skipped)
{
    if (signer == nullptr) return E_POINTER;
    *signer = nullptr;
    try {
        TrustedKeys keys;
        std::u16string reason;
        const HRESULT hr = ReadTrustFile(trustFilePath, &keys, &reason);
        if (FAILED(hr)) {
            SetErrorText(u"The script signer cannot be created: the trusted-keys file \"" +
                         Utf8ToUtf16(trustFilePath) + u"\" cannot be used: " + reason);
            return hr;
        }
        if (skipped) *skipped = keys.Skipped();
        *signer = MakeComObject<CScriptSigner>(std::move(keys)).Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RegisterScriptSignerClass(std::string trustFilePath, std::function<void(const SkippedKeyLine&)> onSkippedLine,
                                  DWORD* cookie)
{
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    try {
        CComPtr<IClassFactory> factory =
            MakeComObject<CScriptSignerFactory>(std::move(trustFilePath), std::move(onSkippedLine));
        return plat::CoRegisterClass(CLSID_ScriptSigner, u"", factory.Get(), cookie);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace plat::crypto
