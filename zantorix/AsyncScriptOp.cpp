#include "zantorix/AsyncScriptOp.h"

#include <exception>

#include "common/ErrorReporting.h"
#include "platform/base/WinError.h"

CAsyncScriptOp::CAsyncScriptOp(const plat::IClock& clock) : m_runner(clock) {}

HRESULT CAsyncScriptOp::Run()
{
    std::lock_guard run(m_runLock);
    try {
        if (const HRESULT hr = AddNamedItems(); FAILED(hr)) {
            // What was added before the failure must not linger into the next run,
            // where the first object of a name is the one that stays.
            ReleaseNamedItems();
            return hr;
        }
        for (const auto& script : SnapshotScripts()) {
            if (!script) ThrowSanityFailureA(QX_HERE, "Null pScript in collection");
            m_runner.RunScript(script.get());
        }
        return ReleaseNamedItems();
    } catch (...) {
        const HRESULT hr = ResultOfCaughtException();
        try {
            ReleaseNamedItems();
        } catch (...) {
        }
        return hr;
    }
}

HRESULT CAsyncScriptOp::OnComplete() { return S_OK; }

HRESULT CAsyncScriptOp::AddNamedItems() { return S_OK; }

HRESULT CAsyncScriptOp::ReleaseNamedItems()
{
    m_runner.ClearNamedItems();
    return S_OK;
}

HRESULT CAsyncScriptOp::SetScripts(const ScriptList* scripts)
{
    CTraceScope trace(u"CAsyncScriptOp::SetScripts");
    if (scripts == nullptr) return E_INVALIDARG;
    ScriptList copy = *scripts;
    std::lock_guard lock(m_scriptsLock);
    m_scripts.swap(copy);
    return S_OK;
}

HRESULT CAsyncScriptOp::GetScripts(ScriptList* scripts) const
{
    CTraceScope trace(u"CAsyncScriptOp::GetScripts");
    if (scripts == nullptr) return E_INVALIDARG;
    const ScriptList current = SnapshotScripts();
    scripts->insert(scripts->end(), current.begin(), current.end());
    return S_OK;
}

CAsyncScriptOp::ScriptList CAsyncScriptOp::SnapshotScripts() const
{
    std::lock_guard lock(m_scriptsLock);
    return m_scripts;
}

HRESULT CAsyncScriptOp::ResultOfCaughtException(const char* loggerName) noexcept
{
    try {
        throw;
    } catch (const COSException& e) {
        const std::int32_t code = e.GetCode();
        qxlog::Log(qxlog::ResolveLogger(loggerName), qxlog::Error(), u"Error running scripts: {0:%s} (0x{1:%x} / {2:%d})",
            GetSystemErrorText(static_cast<std::uint32_t>(code)), code, code);
        return HRESULT_FROM_WIN32(static_cast<DWORD>(code));
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Error running scripts");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Error running scripts");
    }
    return E_FAIL;
}
