// The predictive control object called from another process as uid 65534: the
// readers answer, the setters serve only a user with a session.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "kestrovaqx/usage/PredictiveControl.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/com/Guid.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/registry/Registry.h"
#include "UsageTestSupport.h"

using usagetest::Day;

namespace {

constexpr GUID APPID_TestPredictive = MakeGuid("5C1D2E3F-4A5B-4C6D-8E7F-9A0B1C2D3E4F");
constexpr const char* kChildSetting = "KQX_PREDICTIVE_CHILD=1";

// Hands out the test's one object.
class CSameObjectFactory final : public CUnknownImpl<IClassFactory> {
public:
    explicit CSameObjectFactory(CComPtr<CPredictiveControl> object) : m_object(std::move(object)) {}
    HRESULT CreateInstance(IUnknown*, REFIID iid, void** out) override { return m_object->QueryInterface(iid, out); }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    CComPtr<CPredictiveControl> m_object;
};

class OneSession final : public ISessionDirectory {
public:
    explicit OneSession(uid_t user) : m_user(user) {}
    bool SessionOfProcess(pid_t, DWORD*) const override { return false; }
    bool UserOfSession(DWORD, uid_t*) const override { return false; }
    bool AgentOfSession(DWORD, pid_t*) const override { return false; }
    bool HasSession(uid_t uid) const override { return uid == m_user; }

private:
    uid_t m_user;
};

class PredictiveControlProcessTest : public usagetest::UsageFixture {
protected:
    void Serve(std::shared_ptr<const ISessionDirectory> sessions)
    {
        RegisterPredictiveControlInterfaces();
        std::string history;
        for (int d = 0; d < 3; ++d) history += ToText(Day({{5, 12}, {80, 2}}));
        Write("usage.txt", history);
        m_policy = MakePolicy();
        m_policy->Startup();
        m_control = MakeComObject<CPredictiveControl>(*m_policy, *m_config, std::move(sessions));
        HKEY key = nullptr;
        plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\" + plat::GuidToString(CLSID_PredictiveControl), 0,
                             KEY_ALL_ACCESS, &key, nullptr);
        const std::u16string appId = plat::GuidToString(APPID_TestPredictive);
        plat::RegSetValueEx(key, u"AppID", REG_SZ, reinterpret_cast<const BYTE*>(appId.c_str()),
                            static_cast<DWORD>((appId.size() + 1) * 2));
        plat::RegCloseKey(key);
        m_server = std::make_unique<plat::remote::CRemotingRuntime>();
        auto factory = MakeComObject<CSameObjectFactory>(m_control);
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, m_server->RegisterClassObject(CLSID_PredictiveControl, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                      REGCLS_MULTIPLEUSE, &cookie));
    }
    ~PredictiveControlProcessTest() override
    {
        m_server.reset();
        m_control.Reset();
        if (m_policy) m_policy->Shutdown();
    }

    std::unique_ptr<UsagePolicy> m_policy;
    CComPtr<CPredictiveControl> m_control;
    std::unique_ptr<plat::remote::CRemotingRuntime> m_server;
};

TEST_F(PredictiveControlProcessTest, AUserWithoutASessionReadsButCannotSet)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    Serve(std::make_shared<NoSessionDirectory>());
    EXPECT_EQ(0, plat::testing::RunAsUid(65534, "PredictiveChild.DISABLED_NoSession", kChildSetting));
    float threshold = 0;
    m_control->get_AdaptiveThreshold(&threshold);
    EXPECT_FLOAT_EQ(0.8f, threshold);
}

TEST_F(PredictiveControlProcessTest, AUserWithASessionSetsTheThresholdAndAPause)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    Serve(std::make_shared<OneSession>(65534));
    EXPECT_EQ(0, plat::testing::RunAsUid(65534, "PredictiveChild.DISABLED_WithSession", kChildSetting));
    float threshold = 0;
    m_control->get_AdaptiveThreshold(&threshold);
    EXPECT_FLOAT_EQ(0.25f, threshold);
    std::int32_t left = 0;
    m_control->GetPresentationModeTimeLeft(&left);
    EXPECT_EQ(14400, left);
}

CComPtr<IPredictiveControl> Activate(plat::remote::CRemotingRuntime& runtime)
{
    RegisterPredictiveControlInterfaces();
    CComPtr<IPredictiveControl> control;
    EXPECT_EQ(S_OK, runtime.CreateInstance(CLSID_PredictiveControl, IPredictiveControl::kIID, control.ReceiveVoid()));
    return control;
}

TEST(PredictiveChild, DISABLED_NoSession)
{
    if (std::getenv("KQX_PREDICTIVE_CHILD") == nullptr) GTEST_SKIP();
    plat::remote::CRemotingRuntime runtime;
    auto control = Activate(runtime);
    ASSERT_TRUE(control);
    std::array<std::uint16_t, 200> values;
    values.fill(0xBEEF);
    EXPECT_EQ(S_OK, control->GetPredictedUsage(values.data(), 200));
    EXPECT_EQ(Day({{5, 12}, {80, 2}})[5], values[5]);
    EXPECT_EQ(0xBEEF, values[96]); // 96 copied, no more
    EXPECT_EQ(S_OK, control->GetCurrentUsage(values.data(), 10));
    EXPECT_EQ(E_POINTER, control->GetCurrentUsage(nullptr, 10));
    float threshold = 0;
    EXPECT_EQ(S_OK, control->get_AdaptiveThreshold(&threshold));
    EXPECT_FLOAT_EQ(0.8f, threshold);
    std::int32_t value = -1;
    EXPECT_EQ(S_OK, control->GetPresentationModeTimeLeft(&value));
    EXPECT_EQ(S_OK, control->GetAdaptiveStatus(&value));
    EXPECT_EQ(E_ACCESSDENIED, control->put_AdaptiveThreshold(0.25f));
    EXPECT_EQ(E_ACCESSDENIED, control->SetPresentationMode(14400));
    CComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, control->QueryInterface(ISupportErrorInfo::kIID, support.ReceiveVoid()));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IPredictiveControl::kIID));
}

TEST(PredictiveChild, DISABLED_WithSession)
{
    if (std::getenv("KQX_PREDICTIVE_CHILD") == nullptr) GTEST_SKIP();
    plat::remote::CRemotingRuntime runtime;
    auto control = Activate(runtime);
    ASSERT_TRUE(control);
    EXPECT_EQ(E_INVALIDARG, control->put_AdaptiveThreshold(1.5f));
    EXPECT_EQ(S_OK, control->put_AdaptiveThreshold(0.25f));
    EXPECT_EQ(S_OK, control->SetPresentationMode(14400));
}

} // namespace
