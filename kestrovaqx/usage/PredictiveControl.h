#pragma once
// The predictive control object: how the notification-area program's adaptive
// pop-up reads and steers usage prediction - the predicted and the current day's
// usage, the adaptive threshold, a presentation-mode pause of the power-saving
// predictions, and whether the profile uses adaptive mode. It keeps no state of
// its own; every call goes to the usage policy under the policy's lock.
//
// The class is registered in the process's class table, so CoCreateInstance makes
// it in process; serving it to other processes comes with their connection.
#include <cstdint>
#include <vector>

#include "platform/com/ClassTable.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"

class CClientConfigMgr;
class UsagePolicy;

inline constexpr CLSID CLSID_PredictiveControl = MakeGuid("418D23BC-02E3-425A-A0EC-DDD2A71F6B2E");
inline constexpr const char16_t* kPredictiveControlProgId = u"KestrovaQX.PredictiveControl.1";

// Every method answers S_OK, except E_POINTER for a null out pointer (or a null
// array with a positive count) and E_INVALIDARG for a threshold that is not a number.
struct IPredictiveControl : IDispatch {
    static constexpr IID kIID = MakeGuid("9F41B3F9-CC51-4ECE-B56B-B1A7A6196CC0");
    using Base = IDispatch;
    // The first min(count, 96) slots of the predicted (mean) day; nothing for a
    // count of 0 or less.
    virtual HRESULT GetPredictedUsage(std::uint16_t* values, std::int32_t count) = 0;
    // The same for the day in progress.
    virtual HRESULT GetCurrentUsage(std::uint16_t* values, std::int32_t count) = 0;
    // 0.0 to 1.0.
    virtual HRESULT get_AdaptiveThreshold(float* value) = 0;
    // Kept within 0..1; applies to the next prediction and is stored at shut-down.
    virtual HRESULT put_AdaptiveThreshold(float value) = 0;
    // No power-saving prediction for the seconds from now; 0 or less ends a pause.
    virtual HRESULT SetPresentationMode(std::int32_t seconds) = 0;
    // Whole seconds left of the pause, 0 when none.
    virtual HRESULT GetPresentationModeTimeLeft(std::int32_t* seconds) = 0;
    // 1 when the current profile has a task of the power state ADAPTIVE, else 0.
    virtual HRESULT GetAdaptiveStatus(std::int32_t* status) = 0;
};

class CPredictiveControl final : public plat::CDispatchImpl<IPredictiveControl, ISupportErrorInfo> {
public:
    // On the process's usage policy and configuration manager.
    CPredictiveControl();
    CPredictiveControl(UsagePolicy& policy, CClientConfigMgr& config);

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

    UsagePolicy& m_policy;
    CClientConfigMgr& m_config;
};

// Enters the class (with its ProgID) in the process's class table; the cookie
// revokes it.
HRESULT RegisterPredictiveControlClass(DWORD* cookie);
