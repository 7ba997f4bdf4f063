#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/usage/PredictiveControl.h"
#include "platform/com/Apartment.h"
#include "UsageTestSupport.h"

using usagetest::Day;

namespace {

class PredictiveControlTest : public usagetest::UsageFixture {
protected:
    PredictiveControlTest()
    {
        // Active only at 01:15, so every later quarter hour is predicted idle.
        std::string history;
        for (int d = 0; d < 3; ++d) history += ToText(Day({{5, 12}, {80, 2}}));
        Write("usage.txt", history);
        m_policy = MakePolicy();
        m_policy->Startup();
        m_control = MakeComObject<CPredictiveControl>(*m_policy, *m_config);
    }
    ~PredictiveControlTest() override { m_policy->Shutdown(); }

    std::unique_ptr<UsagePolicy> m_policy;
    CComPtr<CPredictiveControl> m_control;
};

} // namespace

TEST_F(PredictiveControlTest, UsageCopiesAtMostTheDaysSlots)
{
    m_clock.AdvanceSeconds(60);
    m_monitor.Notify();
    struct Case {
        std::int32_t count;
        std::size_t copied;
    } cases[] = {{200, 96}, {96, 96}, {10, 10}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::array<std::uint16_t, 200> predicted;
        std::array<std::uint16_t, 200> current;
        predicted.fill(0xBEEF);
        current.fill(0xBEEF);
        ASSERT_EQ(m_control->GetPredictedUsage(predicted.data(), c.count), S_OK);
        ASSERT_EQ(m_control->GetCurrentUsage(current.data(), c.count), S_OK);
        for (std::size_t i = 0; i < predicted.size(); ++i) {
            const bool copied = i < c.copied;
            EXPECT_EQ(predicted[i], copied ? Day({{5, 12}, {80, 2}})[i] : 0xBEEF) << i;
            EXPECT_EQ(current[i], copied ? Day({{40, 1}})[i] : 0xBEEF) << i;
        }
    }
    EXPECT_EQ(m_control->GetPredictedUsage(nullptr, 10), E_POINTER);
    EXPECT_EQ(m_control->GetCurrentUsage(nullptr, 0), S_OK);
}

TEST_F(PredictiveControlTest, PresentationPausePreventsPowerSavingForItsLength)
{
    m_clock.AdvanceSeconds(1);
    ASSERT_TRUE(m_policy->ShouldX(0)) << "idle is predicted without a pause";
    ASSERT_EQ(m_control->SetPresentationMode(14400), S_OK);
    std::int32_t left = -1;
    ASSERT_EQ(m_control->GetPresentationModeTimeLeft(&left), S_OK);
    EXPECT_EQ(left, 14400);
    for (int level = 0; level < kUsageLevels; ++level) EXPECT_FALSE(m_policy->ShouldX(level));

    // A wall clock set forward a day does not end the pause early.
    m_clock.SetNow(m_clock.Now() + 86400 * plat::kTicksPerSecond);
    m_clock.AdvanceSeconds(14399);
    m_control->GetPresentationModeTimeLeft(&left);
    EXPECT_EQ(left, 1);
    EXPECT_FALSE(m_policy->ShouldX(0));
    m_clock.AdvanceSeconds(2);
    m_control->GetPresentationModeTimeLeft(&left);
    EXPECT_EQ(left, 0);
    EXPECT_TRUE(m_policy->ShouldX(0));

    // 0 ends a pause at once.
    m_control->SetPresentationMode(600);
    m_control->SetPresentationMode(0);
    m_clock.AdvanceSeconds(1);
    EXPECT_TRUE(m_policy->ShouldX(0));
    EXPECT_EQ(m_control->GetPresentationModeTimeLeft(nullptr), E_POINTER);
}

TEST_F(PredictiveControlTest, ThresholdIsReadWrittenAndValidated)
{
    float value = 0;
    ASSERT_EQ(m_control->get_AdaptiveThreshold(&value), S_OK);
    EXPECT_FLOAT_EQ(value, 0.8f);
    EXPECT_EQ(m_control->put_AdaptiveThreshold(0.5f), S_OK);
    EXPECT_EQ(m_control->put_AdaptiveThreshold(std::numeric_limits<float>::quiet_NaN()), E_INVALIDARG);
    m_control->get_AdaptiveThreshold(&value);
    EXPECT_FLOAT_EQ(value, 0.5f);
    // From 0 to 1, both included; anything else is refused and changes nothing.
    for (float bad : {7.0f, 1.0001f, -0.0001f, std::numeric_limits<float>::infinity()})
        EXPECT_EQ(m_control->put_AdaptiveThreshold(bad), E_INVALIDARG) << bad;
    m_control->get_AdaptiveThreshold(&value);
    EXPECT_FLOAT_EQ(value, 0.5f);
    EXPECT_EQ(m_control->put_AdaptiveThreshold(1.0f), S_OK);
    EXPECT_EQ(m_control->put_AdaptiveThreshold(0.0f), S_OK);
    m_control->get_AdaptiveThreshold(&value);
    EXPECT_FLOAT_EQ(value, 0.0f);
    EXPECT_EQ(m_control->get_AdaptiveThreshold(nullptr), E_POINTER);
}

TEST_F(PredictiveControlTest, AdaptiveStatusFollowsTheProfilesTasks)
{
    std::int32_t status = -1;
    ASSERT_EQ(m_control->GetAdaptiveStatus(&status), S_OK);
    EXPECT_EQ(status, 0);
    ProfileTaskSettings shutdown;
    shutdown.Kind = ProfileTaskSettings::SetPowerState;
    ProfileTaskSettings adaptive = shutdown;
    adaptive.PowerState = ProfileTaskSettings::Adaptive;
    CProfileSettings profile;
    profile.SetTasks({shutdown, adaptive});
    m_config->SetProfileSettings(CClientConfigMgr::OriginReset, profile);
    ASSERT_EQ(m_control->GetAdaptiveStatus(&status), S_OK);
    EXPECT_EQ(status, 1);
}

TEST_F(PredictiveControlTest, ClassIsMadeByCLSIDAndAnswersThroughIDispatch)
{
    ASSERT_EQ(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(RegisterPredictiveControlClass(&cookie), S_OK);
    CLSID clsid{};
    EXPECT_EQ(plat::CLSIDFromProgID(u"KestrovaQX.PredictiveControl.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_PredictiveControl);

    CComPtr<IPredictiveControl> made;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_PredictiveControl, CLSCTX_ALL, made), S_OK);
    CComPtr<ISupportErrorInfo> errorInfo;
    ASSERT_EQ(made.QueryInterface(errorInfo), S_OK);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IPredictiveControl::kIID), S_OK);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

    // Through IDispatch, on this test's policy.
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(m_control.QueryInterface(dispatch), S_OK);
    const char16_t* name = u"SetPresentationMode";
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    VARIANT seconds = VARIANT::FromI4(90);
    DISPPARAMS params{&seconds, nullptr, 1, 0};
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_policy->GetPresentationModeTimeLeft(), 90);

    made.Reset();
    EXPECT_EQ(plat::CoRevokeClass(cookie), S_OK);
    plat::CoUninitialize();
}
