#pragma once
// The predictive control object: how the notification-area program's adaptive
// pop-up reads and steers usage prediction - the predicted and the current day's
// usage, the adaptive threshold, a presentation-mode pause of the power-saving
// predictions, and whether the profile uses adaptive mode. It keeps no state of
// its own; every call goes to the usage policy under the policy's lock.
//
// The service module serves the class to other processes (and enters it in the
// process's class table, so CoCreateInstance makes it in process too).
#include <cstdint>
#include <memory>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/sessions/SessionDirectory.h"

#include "kestrovaqx/usage/interfaces/PredictiveControlInterface.h"
#include "platform/com/ClassTable.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"

class CClientConfigMgr;
class UsagePolicy;

// Called from another process, the two setters serve only a user with a session
// or an administrator (else E_ACCESSDENIED, logged with the caller's uid and
// pid); the threshold must be a number from 0 to 1 (else E_INVALIDARG).
class CPredictiveControl final : public plat::CDispatchImpl<IPredictiveControl, ISupportErrorInfo> {
    QX_CLASS_LOGGER("KestrovaQX.PredictiveControl")

public:
    // On the process's usage policy and configuration manager; no session known.
    CPredictiveControl();
    CPredictiveControl(UsagePolicy& policy, CClientConfigMgr& config,
                       std::shared_ptr<const ISessionDirectory> sessions = std::make_shared<NoSessionDirectory>());

    HRESULT GetPredictedUsage(std::uint16_t* values, std::int32_t count) override;
    HRESULT GetCurrentUsage(std::uint16_t* values, std::int32_t count) override;
    HRESULT get_AdaptiveThreshold(float* value) override;
    HRESULT put_AdaptiveThreshold(float value) override;
    HRESULT SetPresentationMode(std::int32_t seconds) override;
    HRESULT GetPresentationModeTimeLeft(std::int32_t* seconds) override;
    HRESULT GetAdaptiveStatus(std::int32_t* status) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

private:
    // The members scripts reach; they run once the object is made.
    static std::vector<plat::DispMember> Members(CPredictiveControl* self);
    HRESULT CheckSetter(const char16_t* method) const;

    UsagePolicy& m_policy;
    CClientConfigMgr& m_config;
    std::shared_ptr<const ISessionDirectory> m_sessions;
};

// Enters the class (with its ProgID) in the process's class table; the cookie
// revokes it.
HRESULT RegisterPredictiveControlClass(DWORD* cookie);
