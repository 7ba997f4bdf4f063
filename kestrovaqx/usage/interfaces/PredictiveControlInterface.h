#pragma once
// The predictive control object's interface: how the notification-area program's
// adaptive pop-up reads and steers usage prediction in the service. The schema
// beside this header carries it across processes; link kqx_usage_interfaces and
// call RegisterPredictiveControlInterfaces once.
#include <cstdint>

#include "platform/com/Dispatch.h"
#include "platform/com/Unknown.h"

inline constexpr CLSID CLSID_PredictiveControl = MakeGuid("418D23BC-02E3-425A-A0EC-DDD2A71F6B2E");
inline constexpr const char16_t* kPredictiveControlProgId = u"KestrovaQX.PredictiveControl.1";

// Every method answers S_OK, except E_POINTER for a null out pointer (or a null
// array with a positive count) and E_INVALIDARG for a threshold that is not a number.
// Dual: scripts reach the scalar members by name (IDispatch is not remoted).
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

// Registers the interface's proxy and stub (and ISupportErrorInfo's); once is
// enough, more is harmless.
void RegisterPredictiveControlInterfaces();
