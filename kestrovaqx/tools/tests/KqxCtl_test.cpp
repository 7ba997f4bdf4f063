// kqxctl against a service object served over a real socket (a second runtime
// of this process stands for the service).
#include "kestrovaqx/tools/KqxCtl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kestrovaqx/config/SerializableProfile.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "platform/com/Guid.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

class ProfileBackend final : public IServiceBackend {
public:
    std::vector<std::uint8_t> GetProfileBlob() override
    {
        if (FAILED(profileResult)) throw std::runtime_error("no profile");
        CSerializableProfile profile;
        profile.Description = u"Office hours";
        profile.AllowCustomScheme = true;
        ProfileTaskSettings task;
        task.Kind = ProfileTaskSettings::SetPowerState;
        task.PowerState = ProfileTaskSettings::Hibernate;
        task.TimeOfDay = (22ull * 3600 + 30 * 60) * 10000000ull;
        task.DaysOfWeek = ProfileTaskSettings::Monday | ProfileTaskSettings::Friday;
        task.AllowUserDelay = 1;
        task.MaxDelayHours = 2;
        task.Message = u"Good night";
        profile.Tasks.push_back(task);
        ProfileSchemeRecord scheme;
        scheme.Id = 4;
        scheme.Name = u"Quiet";
        scheme.AC.StandbyAfter = 600;
        scheme.DC.StandbyAfter = 300;
        profile.Schemes.push_back(scheme);
        return profile.Serialize();
    }
    bool IsProfileEnabled() override { return true; }
    bool IsOverrideAllowed() override { return true; }
    bool GetOverrideBrindle() override { return false; }
    void SetOverrideBrindle(bool) override {}
    void OnUserLogin(const std::u16string&, const std::u16string&) override {}
    void OnUserLogout(const std::u16string&, const std::u16string&) override {}
    HRESULT OnStateChangeComplete(DWORD) override { return S_OK; }
    void OnDisplayStateChange(std::int32_t) override {}
    void OnUserActivity() override {}
    HRESULT AddStateChangeNotifier(IUnknown*, const std::u16string&) override { return S_OK; }
    HRESULT RemoveStateChangeNotifier(IUnknown*) override { return S_OK; }
    void SaveException(std::int32_t, const std::u16string&, const std::u16string&) override {}
    HRESULT GetConnectionInfo(ConnectionRecordBytes* record) override
    {
        record->fill(0);
        (*record)[12] = 3; // reconnect in 3 minutes
        return S_OK;
    }
    PlatformDescriptionBytes GetClientInfo() override { return {}; }
    ClientStatusBytes GetClientStatus() override { return WriteClientStatus({-1, 0, 0, 3, 0, 1, 5, 0}); }
    void GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) override
    {
        *enabled = 1;
        record->fill(0);
    }
    TraceLogSettingsBytes GetTraceLogSettings() override { return {}; }
    void GetAppProtInfo(std::int32_t* id, std::int32_t* enabled) override
    {
        *id = 7;
        *enabled = 0;
    }
    bool IsWOLProxy() override { return true; }
    void HoldConnection() override {}
    void ConnectToServer(const std::u16string&, std::int32_t) override {}
    void ResumeAutoConnect() override {}
    void SetLoggerLevel(const std::u16string&, const std::u16string&) override {}
    std::u16string GetLoggerLevel(const std::u16string&) override { return u"INFO"; }
    void SendLogsNow() override {}

    HRESULT profileResult = S_OK;
};

class KqxCtlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterServiceInterfaces();
        HKEY key = nullptr;
        plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\" + plat::GuidToString(CLSID_KestrovaQXService), 0,
                             KEY_ALL_ACCESS, &key, nullptr);
        const std::u16string appId = plat::GuidToString(APPID_KestrovaQX);
        plat::RegSetValueEx(key, u"AppID", REG_SZ, reinterpret_cast<const BYTE*>(appId.c_str()),
                            static_cast<DWORD>((appId.size() + 1) * 2));
        plat::RegCloseKey(key);
    }
    void Serve()
    {
        m_service = std::make_unique<plat::remote::CRemotingRuntime>();
        auto factory = MakeComObject<CKestrovaQXServiceFactory>(m_backend, std::make_shared<NoSessionDirectory>());
        ASSERT_EQ(S_OK, m_service->RegisterClassObject(CLSID_KestrovaQXService, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                       REGCLS_MULTIPLEUSE, &m_cookie));
    }
    int Run(std::vector<std::string> args)
    {
        m_out.str({});
        m_err.str({});
        return KqxCtlMain(args, m_out, m_err);
    }

    plat::testing::TempStateRoot m_root;
    std::shared_ptr<ProfileBackend> m_backend = std::make_shared<ProfileBackend>();
    std::unique_ptr<plat::remote::CRemotingRuntime> m_service;
    DWORD m_cookie = 0;
    std::ostringstream m_out, m_err;
};

TEST_F(KqxCtlTest, StatusShowsWhatTheServiceSays)
{
    Serve();
    ASSERT_EQ(0, Run({"status"})) << m_err.str();
    const std::string text = m_out.str();
    for (const char* line : {"Connection:       not connected (next try in 3 minutes)",
                             "Client status:    profile -1 (none received), not enforced; monitoring settings 3, enabled",
                             "Monitoring:       enabled", "Protection:       settings 7, disabled",
                             "WOL proxy:        yes", "Profile enabled:  yes", "Override allowed: yes",
                             "Override set:     no"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

TEST_F(KqxCtlTest, ProfileDecodesTheBlob)
{
    Serve();
    ASSERT_EQ(0, Run({"profile"})) << m_err.str();
    const std::string text = m_out.str();
    for (const char* line : {"Profile:          \"Office hours\"", "Custom scheme:    allowed", "Tasks:            1",
                             "1. 22:30:00 on Mon Fri: hibernate, delay up to 2 h, message for 0 min: \"Good night\"",
                             "Schemes:          1", "1. id 4 \"Quiet\"", "mains: standby 600", "battery: standby 300"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

TEST_F(KqxCtlTest, AFailedCallExitsWithItsHResultAndABadCommandLineWithTwo)
{
    EXPECT_EQ(1, Run({"status"})); // nothing serves
    EXPECT_NE(std::string::npos, m_err.str().find("0x800706BA")) << m_err.str();
    Serve();
    m_backend->profileResult = E_FAIL;
    EXPECT_EQ(1, Run({"profile"}));
    EXPECT_NE(std::string::npos, m_err.str().find("GetProfile failed: 0x80004005")) << m_err.str();
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"stat"}, {"status", "now"}}) {
        EXPECT_EQ(2, Run(args));
        EXPECT_NE(std::string::npos, m_err.str().find("usage: kqxctl")) << m_err.str();
    }
}

} // namespace
