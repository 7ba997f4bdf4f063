#include "platform/scripting/ScriptEngine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "platform/base/Cancel.h"
#include "platform/base/Text.h"

namespace plat {

namespace {

class CActiveScriptError final : public CUnknownImpl<IActiveScriptError> {
public:
    explicit CActiveScriptError(ScriptError error) : m_error(std::move(error)) {}

    HRESULT GetExceptionInfo(EXCEPINFO* info) override
    {
        if (info == nullptr) return E_POINTER;
        *info = EXCEPINFO{};
        info->scode = m_error.scode;
        info->bstrSource = BSTR(m_error.source);
        info->bstrDescription = BSTR(m_error.description);
        return S_OK;
    }
    HRESULT GetSourcePosition(DWORD* sourceContext, ULONG* lineNumber, LONG* characterPosition) override
    {
        if (sourceContext) *sourceContext = 0;
        if (lineNumber) *lineNumber = m_error.line;
        if (characterPosition) *characterPosition = m_error.character;
        return S_OK;
    }
    HRESULT GetSourceLineText(BSTR*) override { return E_NOTIMPL; }

private:
    ScriptError m_error;
};

} // namespace

// ---- CScriptContext --------------------------------------------------------------

CScriptContext::CScriptContext(ScriptErrorSources sources, std::size_t memoryCap)
    : m_sources(sources), m_cap(memoryCap), m_interruptFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CScriptContext::~CScriptContext()
{
    if (m_interruptFd >= 0) ::close(m_interruptFd);
}

HRESULT CScriptContext::GetNamedItem(std::u16string_view name, CComPtr<IDispatch>& out)
{
    for (const auto& [itemName, object] : m_itemObjects) {
        if (itemName == name) {
            out = object;
            return S_OK;
        }
    }
    bool known = false;
    for (const std::u16string& itemName : m_itemNames) known = known || itemName == name;
    if (!known || !m_site) return TYPE_E_ELEMENTNOTFOUND;

    const std::u16string key(name);
    CComPtr<IUnknown> item;
    HRESULT hr = m_site->GetItemInfo(key.c_str(), SCRIPTINFO_IUNKNOWN, item.Receive(), nullptr);
    if (FAILED(hr)) return hr;
    if (!item) return E_POINTER;
    CComPtr<IDispatch> object;
    hr = item.QueryInterface(object);
    if (FAILED(hr)) return hr;
    m_itemObjects.emplace_back(key, object);
    out = object;
    return S_OK;
}

void CScriptContext::Interrupt(const EXCEPINFO* info) noexcept
{
    EXCEPINFO stored;
    stored.scode = E_ABORT;
    if (info != nullptr) {
        try {
            stored = *info;
        } catch (const std::bad_alloc&) {
            // The stop matters more than its texts.
            stored = EXCEPINFO{};
            stored.scode = info->scode;
        }
    }
    {
        std::lock_guard lock(m_interruptMutex);
        if (!m_interrupt) m_interrupt = std::move(stored);
    }
    m_stop.store(true, std::memory_order_release);
    // A host call in progress (a blocking wait of the host's) hears of it too.
    if (m_interruptFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_interruptFd, &one, sizeof one);
    }
}

ScriptError CScriptContext::StopError(ULONG line) const
{
    ScriptError error;
    error.line = line;
    std::optional<EXCEPINFO> interrupt;
    {
        std::lock_guard lock(m_interruptMutex);
        interrupt = m_interrupt;
    }
    if (m_outOfMemory || !interrupt) {
        error.scode = E_OUTOFMEMORY;
        error.source = kScriptExecutionSource;
    } else {
        error.scode = FAILED(interrupt->scode) ? interrupt->scode : E_ABORT;
        error.source = interrupt->bstrSource.Str();
        error.description = interrupt->bstrDescription.Str();
        if (error.source.empty()) error.source = m_sources.runtime;
    }
    if (error.description.empty()) error.description = SystemMessageText(static_cast<std::uint32_t>(error.scode));
    return error;
}

bool CScriptContext::Reserve(std::size_t bytes) noexcept
{
    // Once the cap is reached the script is stopped at its next check, even if it
    // catches the failure. Until then only small blocks (what it needs to stop, its
    // error) are given: a script retrying a large allocation must not copy megabytes
    // each time round.
    constexpr std::size_t kSmallBlock = 4096;
    if (bytes > m_cap - m_inUse || (m_outOfMemory && bytes > kSmallBlock)) {
        m_outOfMemory = true;
        m_stop.store(true, std::memory_order_release);
        return false;
    }
    m_inUse += bytes;
    return true;
}

void CScriptContext::Unreserve(std::size_t bytes) noexcept { m_inUse -= bytes < m_inUse ? bytes : m_inUse; }

// ---- CScriptEngine ---------------------------------------------------------------

CScriptEngine::CScriptEngine(ScriptErrorSources sources, ScriptLanguageMaker maker, std::size_t memoryCap)
    : m_maker(std::move(maker)), m_context(sources, memoryCap)
{
}

CScriptEngine::~CScriptEngine() { Close(); }

HRESULT CScriptEngine::SetScriptSite(IActiveScriptSite* site)
{
    if (site == nullptr) return E_POINTER;
    if (m_context.m_site || m_state == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
    m_context.m_site = site;
    return S_OK;
}

HRESULT CScriptEngine::InitNew()
{
    if (m_state != SCRIPTSTATE_UNINITIALIZED) return E_UNEXPECTED;
    try {
        m_language = m_maker(m_context);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    if (!m_language) return E_OUTOFMEMORY;
    m_state = SCRIPTSTATE_INITIALIZED;
    return S_OK;
}

HRESULT CScriptEngine::AddNamedItem(const char16_t* name, DWORD flags)
{
    if (m_state == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
    if (name == nullptr || *name == u'\0') return E_INVALIDARG;
    try {
        std::u16string itemName(name);
        for (const std::u16string& known : m_context.m_itemNames)
            if (known == itemName) return E_INVALIDARG;
        // An item that is not visible is a name scripts cannot use: nothing to keep.
        if ((flags & SCRIPTITEM_ISVISIBLE) != 0) m_context.m_itemNames.push_back(std::move(itemName));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CScriptEngine::ParseScriptText(const char16_t* code, const char16_t* itemName, IUnknown*, const char16_t*,
                                       std::uint64_t, ULONG startingLineNumber, DWORD, VARIANT*, EXCEPINFO*)
{
    if (!m_language) return E_UNEXPECTED;
    if (itemName != nullptr) return E_NOTIMPL;
    try {
        if (std::optional<ScriptError> error =
                m_language->Compile(code ? std::u16string_view(code) : std::u16string_view(), startingLineNumber))
            return Report(*error);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    if (m_state == SCRIPTSTATE_STARTED || m_state == SCRIPTSTATE_CONNECTED) return Run();
    return S_OK;
}

HRESULT CScriptEngine::SetScriptState(SCRIPTSTATE state)
{
    if (!m_language) return E_UNEXPECTED;
    if (state != SCRIPTSTATE_STARTED && state != SCRIPTSTATE_CONNECTED) return E_NOTIMPL;
    m_state = state;
    return Run();
}

HRESULT CScriptEngine::GetScriptState(SCRIPTSTATE* state)
{
    if (state == nullptr) return E_POINTER;
    *state = m_state;
    return S_OK;
}

HRESULT CScriptEngine::Run()
{
    try {
        // A script stopped before it ran does not start.
        if (m_context.MustStop()) return Report(m_context.StopError(0));
        // The host's blocking calls made by the script end at the interrupt.
        const CCancelScope cancel(m_context.m_interruptFd);
        if (std::optional<ScriptError> error = m_language->RunPending()) return Report(*error);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT CScriptEngine::Close()
{
    // The script state goes first: it holds references on objects of the host.
    m_language.reset();
    m_context.m_itemObjects.clear();
    m_context.m_site = nullptr;
    m_state = SCRIPTSTATE_CLOSED;
    return S_OK;
}

HRESULT CScriptEngine::InterruptScriptThread(SCRIPTTHREADID, const EXCEPINFO* excepInfo, DWORD)
{
    m_context.Interrupt(excepInfo);
    return S_OK;
}

HRESULT CScriptEngine::Report(const ScriptError& error)
{
    if (!m_context.m_site) return FAILED(error.scode) ? error.scode : E_FAIL;
    try {
        CComPtr<IActiveScriptError> report = MakeComObject<CActiveScriptError>(error);
        // Keep the site alive through the call even if it closes the engine.
        CComPtr<IActiveScriptSite> site = m_context.m_site;
        site->OnScriptError(report.Get());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return SCRIPT_E_REPORTED;
}

} // namespace plat
