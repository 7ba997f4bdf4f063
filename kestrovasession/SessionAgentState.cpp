#include "kestrovasession/SessionAgentState.h"

#include <unistd.h>

#include <algorithm>

#include "common/PropertyService.h"
#include "kestrovaqx/config/WakeUpSetter.h"
#include "kestrovasession/COMObjectConverter.h"
#include "platform/identity/Security.h"
#include "zantorix/StateChangeScriptOp.h"

namespace {

CSessionAgentState::Collaborators DefaultCollaborators()
{
    CSessionAgentState::Collaborators c;
    c.installDir = [] { return CPropertyService::GetInstance().GetInstallDir(); };
    c.scriptsDir = [] { return CPropertyService::GetInstance().GetScriptsDir(); };
    c.enforceWake = [](const CWakeUpSettings& settings, CWakeUpDeviceList& list) {
        CWakeUpSetter setter;
        setter.EnforceConfig(settings, list);
    };
    return c;
}

} // namespace

CSessionAgentState::CSessionAgentState()
    : collaborators(DefaultCollaborators()),
      m_tray([this] { return collaborators.installDir(); }, m_reaper),
      m_scriptOp(std::make_shared<CStateChangeScriptOp>()),
      m_converter(std::make_unique<CCOMObjectConverter>())
{
}

CSessionAgentState::~CSessionAgentState() = default;

DWORD CSessionAgentState::GetSessionId()
{
    std::call_once(m_sessionIdRead, [this] {
        DWORD session = 0;
        if (plat::sec::ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session)) m_sessionId = session;
    });
    return m_sessionId;
}

std::shared_ptr<CStateChangeScriptOp> CSessionAgentState::GetScriptOp()
{
    std::lock_guard lock(m_mutex);
    return m_scriptOp;
}

void CSessionAgentState::SetScriptOp(std::shared_ptr<CStateChangeScriptOp> op)
{
    std::shared_ptr<CStateChangeScriptOp> replaced = std::move(op);
    std::lock_guard lock(m_mutex);
    std::swap(replaced, m_scriptOp);
}

CSessionAgentState& CSessionAgentState::Process()
{
    static CSessionAgentState state;
    return state;
}

CComPtr<ISessionNotify> CSessionAgentState::GetNotify()
{
    std::lock_guard lock(m_mutex);
    return m_notify;
}

void CSessionAgentState::SetNotify(ISessionNotify* notify)
{
    CComPtr<ISessionNotify> replaced(notify);
    {
        std::lock_guard lock(m_mutex);
        std::swap(replaced, m_notify);
    }
    // released here, outside the lock: a proxy's release may call out
}

bool CSessionAgentState::DropNotify(ISessionNotify* notify)
{
    CComPtr<ISessionNotify> dropped;
    std::lock_guard lock(m_mutex);
    if (m_notify.Get() != notify || notify == nullptr) return false;
    std::swap(dropped, m_notify);
    return true;
}

std::u16string CSessionAgentState::GetUserName()
{
    std::lock_guard lock(m_mutex);
    return m_userName;
}

void CSessionAgentState::SetUserName(std::u16string name)
{
    std::lock_guard lock(m_mutex);
    m_userName = std::move(name);
}

plat::window::HWND CSessionAgentState::GetWindow()
{
    std::lock_guard lock(m_mutex);
    return m_window;
}

void CSessionAgentState::SetWindow(plat::window::HWND window)
{
    std::lock_guard lock(m_mutex);
    m_window = window;
}

void CSessionAgentState::Reset()
{
    m_tray.Reset();
    SetNotify(nullptr);
    SetScriptOp(std::make_shared<CStateChangeScriptOp>());
    std::lock_guard lock(m_mutex);
    m_userName.clear();
    m_window = 0;
    sessionActive = true;
    collaborators = DefaultCollaborators();
}
