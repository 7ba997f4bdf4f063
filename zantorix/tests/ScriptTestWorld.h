#pragma once
// What the script tests of this program share: one state root for the life of
// the program whose configuration folder trusts one signing key, this program's
// JScript class (the real engine, or one that fails a chosen set-up step), and a
// host object shaped like the document store.
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/BackgroundThreadManager.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "zantorix/AsyncRunner.h"
#include "platform/com/ClassTable.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/TrustedKeys.h"
#include "platform/scripting/ActiveScript.h"
#include "platform/scripting/JScriptEngine.h"
#include "zantorix/Script.h"

namespace zantorix_test {

using plat::crypto::SigningKey;

// How the JScript class of this program makes its engines: the real engine, or
// one that fails a set-up step with the given code.
// Record: an engine that fails nothing and only records its named items.
enum class EngineStep { None, Record, Create, SetScriptSite, InitNew, AddNamedItem };
struct EngineBehaviour {
    std::mutex mutex;
    EngineStep failAt = EngineStep::None;
    HRESULT failure = S_OK;
    int created = 0;
    int failingAlive = 0;
    std::vector<std::u16string> namedItems; // as the failing engine received them
};
inline EngineBehaviour& Behaviour()
{
    static EngineBehaviour behaviour;
    return behaviour;
}

inline HRESULT FailureAt(EngineStep step)
{
    EngineBehaviour& b = Behaviour();
    std::lock_guard lock(b.mutex);
    return b.failAt == step ? b.failure : S_OK;
}

class CFailingEngine final : public CUnknownImpl<IActiveScript, IActiveScriptParse> {
public:
    CFailingEngine()
    {
        std::lock_guard lock(Behaviour().mutex);
        ++Behaviour().failingAlive;
    }
    ~CFailingEngine() override
    {
        std::lock_guard lock(Behaviour().mutex);
        --Behaviour().failingAlive;
    }
    HRESULT SetScriptSite(IActiveScriptSite* site) override
    {
        if (HRESULT hr = FailureAt(EngineStep::SetScriptSite); FAILED(hr)) return hr;
        m_site = site; // held as a real engine holds it, so a leak of the engine shows
        return S_OK;
    }
    HRESULT SetScriptState(SCRIPTSTATE) override { return S_OK; }
    HRESULT GetScriptState(SCRIPTSTATE* state) override
    {
        *state = SCRIPTSTATE_INITIALIZED;
        return S_OK;
    }
    HRESULT Close() override
    {
        m_site = nullptr;
        return S_OK;
    }
    HRESULT AddNamedItem(const char16_t* name, DWORD) override
    {
        {
            std::lock_guard lock(Behaviour().mutex);
            Behaviour().namedItems.emplace_back(name);
        }
        return FailureAt(EngineStep::AddNamedItem);
    }
    HRESULT InterruptScriptThread(SCRIPTTHREADID, const EXCEPINFO*, DWORD) override { return S_OK; }
    HRESULT InitNew() override { return FailureAt(EngineStep::InitNew); }
    HRESULT ParseScriptText(const char16_t*, const char16_t*, IUnknown*, const char16_t*, std::uint64_t, ULONG, DWORD,
                            VARIANT*, EXCEPINFO*) override
    {
        return S_OK;
    }

private:
    CComPtr<IActiveScriptSite> m_site;
};

class CEngineFactory final : public CUnknownImpl<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        EngineStep failAt;
        {
            std::lock_guard lock(Behaviour().mutex);
            ++Behaviour().created;
            failAt = Behaviour().failAt;
        }
        if (failAt == EngineStep::Create) return FailureAt(EngineStep::Create);
        if (failAt == EngineStep::None) return MakeComObject<plat::CJScriptEngine>()->QueryInterface(iid, object);
        return MakeComObject<CFailingEngine>()->QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// What every runner test shares for the life of the program: a state root whose
// configuration folder holds the trusted-keys file (the runner registers the
// signer over it once), the key it trusts, and this program's JScript class,
// registered before the runner registers the real engines.
struct RunnerWorld {
    RunnerWorld()
    {
        OpenKestrovaQXRegistryKey(KEY_ALL_ACCESS);
        CPropertyService::InitInstance(u"KestrovaSession");
        const std::string configDir = ToUtf8(CPropertyService::GetInstance().GetConfigDir());
        ::chmod(root.Join("Data").c_str(), 0700);
        ::chmod(configDir.c_str(), 0700);
        const std::string trustFile = configDir + "/" + plat::crypto::kTrustFileName;
        std::ofstream(trustFile, std::ios::binary) << plat::crypto::TrustFileLine(trusted.Public()) << "\n";
        ::chmod(trustFile.c_str(), 0600);
        DWORD cookie = 0;
        plat::CoRegisterClass(CLSID_JScript, u"", MakeComObject<CEngineFactory>().Get(), &cookie);
    }
    testsupport::ScopedStateRoot root;
    const SigningKey trusted = SigningKey::Generate();
};
inline RunnerWorld& World()
{
    static RunnerWorld world;
    return world;
}

inline std::u16string Signed(const SigningKey& key, std::u16string_view text, std::u16string_view extension = u".js")
{
    return plat::Utf8ToUtf16(*plat::crypto::SignScriptText(key, extension, text, nullptr));
}

inline CScript MakeScript(std::u16string text, CScript::ScriptLanguageEnum language = CScript::JScript)
{
    CScript script;
    script.SetScriptName(u"test.js");
    script.SetScriptLang(language);
    script.SetText(text);
    return script;
}

struct IFakeDocumentStore : IDispatch {
    static constexpr IID kIID = MakeGuid("2B7F4C10-8D3E-4A61-B5F2-0C9E7A1D3B58");
    using Base = IDispatch;
};

// Shaped like the document store a save script gets: GetNew with an optional
// extension, LogMessage taking its message as a BSTR*, Close that fails with a
// described error, and Touch, which counts its calls.
class CFakeDocumentStore final : public plat::CDispatchImpl<IFakeDocumentStore> {
public:
    CFakeDocumentStore()
        : CDispatchImpl({
              {u"GetNew", 1, DISPATCH_METHOD, 1, 1,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT name;
                   if (HRESULT hr = args.Get(0, VT_BSTR, name); FAILED(hr)) return hr;
                   std::u16string extension = u"(none)";
                   if (!args.IsMissing(1)) {
                       VARIANT ext;
                       if (HRESULT hr = args.Get(1, VT_BSTR, ext); FAILED(hr)) return hr;
                       extension = ext.BstrVal().Str();
                   }
                   return VARIANT::FromBstr(name.BstrVal().Str() + extension);
               }},
              {u"LogMessage", 2, DISPATCH_METHOD, 1, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT message;
                   if (HRESULT hr = args.Get(0, VT_BSTR, message); FAILED(hr)) return hr;
                   messages.push_back(message.BstrVal().Str());
                   return S_OK;
               }},
              {u"Close", 3, DISPATCH_METHOD, 0, 0,
               [](plat::CDispArgs&) -> plat::DispResult {
                   plat::SetThreadErrorInfo(GUID{}, u"Zantorix.DocumentStore", u"The store is closed");
                   return E_ACCESSDENIED;
               }},
              {u"Touch", 4, DISPATCH_METHOD, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult {
                   ++touches;
                   return S_OK;
               }},
          })
    {
    }
    // Used on the runner's thread only.
    std::vector<std::u16string> messages;
    int touches = 0;
};

// Runs the operation on a runner of the manager, as a session does, and gives
// what its Run returned.
template <class Operation>
HRESULT RunOnRunner(Operation& op, CBackgroundThreadManagerImpl& manager)
{
    struct CResultOp final : IAsyncOp {
        explicit CResultOp(Operation& inner) : inner(inner) {}
        HRESULT Run() override { return result = inner.Run(); }
        Operation& inner;
        HRESULT result = S_OK;
    } wrapped(op);
    CAsyncRunner runner(false, &manager);
    runner.Start(&wrapped);
    runner.WaitForFinish();
    return wrapped.result;
}

} // namespace zantorix_test
