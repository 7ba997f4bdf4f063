#include "kestrovaqx/statechange/StateChangeExecutor.h"

#include <exception>

#include "common/ErrorReporting.h"
#include "common/QuorlanException.h"
#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/statechange/AdaptiveModeFlag.h"


CStateChangeExecutor::CStateChangeExecutor(const Parts& parts)
    : m_sessions(*parts.sessions),
      m_protection(*parts.protection),
      m_transitions(parts.transitions != nullptr ? parts.transitions : GetPowerTransitionUtils()),
      m_schemes(parts.schemes != nullptr ? parts.schemes : GetPowerSchemeUtils()),
      m_recorder(parts.recorder != nullptr ? parts.recorder : &m_storeRecorder),
      m_clock(parts.clock != nullptr ? *parts.clock : plat::Clock())
{
}

CStateChangeExecutor::~CStateChangeExecutor() { OnServiceStop(); }

void CStateChangeExecutor::ChangeState(std::int32_t target, bool reboot, bool force)
{
    Log(qxlog::Info(), u"Changing state to {0:%s}", CpuStateToTargetText(target));
    try {
        Carry(target, reboot, force);
    } catch (const std::exception& e) {
        // The failed call's own code: anything logged since may have replaced
        // the thread's last error.
        const auto* os = dynamic_cast<const COSException*>(&e);
        LogStateChangeFail(target, os != nullptr ? static_cast<std::uint32_t>(os->GetCode()) : 0u);
        LogCaughtException(QX_HERE, &e, u"CStateChangeMgr::ChangeState");
    } catch (...) {
        LogStateChangeFail(target, 0);
        LogCaughtException(QX_HERE, nullptr, u"CStateChangeMgr::ChangeState");
    }
}

void CStateChangeExecutor::Carry(std::int32_t target, bool reboot, bool force)
{
    if (m_sessions.OnStateChanging(target)) {
        Log(qxlog::Info(), u"A script vetoed the change to {0:%s}.", CpuStateToTargetText(target));
        Save(MakeVetoedByScriptException(target));
        return;
    }
    if (IAdaptiveModeFlag* flag = GetAdaptiveModeFlag()) flag->Clear();

    switch (target) {
    case 0:
        m_schemes->PreventSleepForSchemeTimeout();
        break;
    case 1:
        m_protection.TerminateAppsForTransition(CpuStateToProtectedTransitions(target));
        m_transitions->Suspend();
        break;
    case 2:
        // Sleep and Hibernate both: an application protecting only hibernation
        // is ended too.
        m_protection.TerminateAppsForTransition(CpuStateToProtectedTransitions(target));
        m_transitions->Hibernate();
        break;
    case 3: {
        m_protection.TerminateAppsForTransition(CpuStateToProtectedTransitions(target));
        ShutOffOptions options;
        options.reboot = reboot;
        options.force = force;
        m_transitions->ShutOff(options);
        StartVerification();
        break;
    }
    default:
        break;
    }
}

void CStateChangeExecutor::StartVerification()
{
    std::lock_guard lock(m_verifyMutex);
    if (m_stopped) return;
    const std::uint64_t deadline = m_clock.Monotonic() + kVerifyShutdownSeconds * plat::kTicksPerSecond;
    try {
        m_verifiers.emplace_back([this, deadline] { VerifyShutdown(deadline); });
    } catch (const std::system_error& e) {
        Log(qxlog::Error(), u"Unable to start verify shutdown thread, error={0:%d}", e.code().value());
    }
}

void CStateChangeExecutor::VerifyShutdown(std::uint64_t deadline)
{
    CTraceScope trace(u"CStateChangeMgr::VerifyShutdown");
    {
        std::unique_lock lock(m_verifyMutex);
        if (!m_clock.WaitUntil(deadline, lock, m_verifyCv, [this] { return m_stopped; }) || m_stopped) return;
    }
    Save(MakeStateChangeVetoedException(3));
    Log(qxlog::Info(), u"System did not shutdown as expected.");
}

void CStateChangeExecutor::OnServiceStop()
{
    std::vector<std::thread> verifiers;
    {
        std::lock_guard lock(m_verifyMutex);
        m_stopped = true;
        verifiers.swap(m_verifiers);
    }
    m_verifyCv.notify_all();
    for (auto& t : verifiers) t.join();
    // A change to "on" may still keep the machine awake.
    m_schemes->CancelPreventSleep();
}

void CStateChangeExecutor::OnServiceStart()
{
    std::lock_guard lock(m_verifyMutex);
    m_stopped = false;
}

void CStateChangeExecutor::LogStateChangeFail(std::int32_t target, std::uint32_t error)
{
    Save(MakeStateChangeErrorException(target, error));
}

void CStateChangeExecutor::Save(CExceptionRecord record)
{
    try {
        m_recorder->SaveException(record);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The state change record was not saved.");
    }
}
