#pragma once
// Carries out a power change that the users (or a profile task's prompt) have
// agreed to: the scripts of every session may veto it, the applications
// configured for termination are ended, and the transition is asked of the
// system. After a shutdown, a verification records an incident when the service
// is still running five minutes later.
//
// ChangeState runs on its caller's thread; the state-change manager calls it
// under its own lock. Each verification is a thread owned here and joined by
// OnServiceStop (or the destructor), which ends them without a record.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/config/ConfigExceptionRecorder.h"
#include "kestrovaqx/power/PowerSchemeUtils.h"
#include "kestrovaqx/power/PowerTransitionUtils.h"
#include "kestrovaqx/protection/ApplicationProtectionMgr.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/Clock.h"

class CStateChangeExecutor {
public:
    static constexpr std::uint64_t kVerifyShutdownSeconds = 300;

    struct Parts {
        CSessionProxy* sessions = nullptr;
        CApplicationProtectionMgr* protection = nullptr;
        IPowerTransitionUtils* transitions = nullptr; // the process's one when null
        IPowerSchemeUtils* schemes = nullptr;         // the process's one when null
        IConfigExceptionRecorder* recorder = nullptr; // the event store when null
        plat::IClock* clock = nullptr;                // the process's clock when null
    };

    // sessions and protection are required.
    explicit CStateChangeExecutor(const Parts& parts);
    ~CStateChangeExecutor();
    CStateChangeExecutor(const CStateChangeExecutor&) = delete;
    CStateChangeExecutor& operator=(const CStateChangeExecutor&) = delete;

    // target: 0 on, 1 standby, 2 hibernate, 3 off; another value does nothing.
    // Never raises: failures are recorded and logged.
    void ChangeState(std::int32_t target, bool reboot, bool force);

    // Ends every verification still waiting, without a record (later
    // shutdowns start none), and the keep-awake period of a change to "on".
    void OnServiceStop();
    // Lets shutdowns be verified again (a service started again after a stop).
    void OnServiceStart();

private:
    void Carry(std::int32_t target, bool reboot, bool force);
    void StartVerification();
    void VerifyShutdown(std::uint64_t deadline);
    void LogStateChangeFail(std::int32_t target, std::uint32_t error);
    void Save(CExceptionRecord record);

    CSessionProxy& m_sessions;
    CApplicationProtectionMgr& m_protection;
    IPowerTransitionUtils* m_transitions;
    IPowerSchemeUtils* m_schemes;
    CEventStoreExceptionRecorder m_storeRecorder;
    IConfigExceptionRecorder* m_recorder;
    plat::IClock& m_clock;

    std::mutex m_verifyMutex;
    std::condition_variable m_verifyCv;
    bool m_stopped = false;
    std::vector<std::thread> m_verifiers;

    QX_CLASS_LOGGER("KestrovaQX.StateChangeMgr")
};
