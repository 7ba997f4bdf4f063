#include <gtest/gtest.h>

#include <filesystem>

#include "kestrovaqx/communication/tests/ProxyRig.h"
#include "kestrovaqx/config/ClientConfig.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "pelluvin/messages/PowerMsgs.h"
#include "pelluvin/messages/SerializableAppProtSettings.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "platform/base/Text.h"

namespace {

// The real handlers over the process's configuration manager, whose server
// configuration goes to a folder of the test's state root.
class SettingsFromTheServer : public commtest::ProxyRig<> {
protected:
    void SetUp() override
    {
        commtest::ProxyRig<>::SetUp();
        configDir = root.Join("Config");
        std::filesystem::create_directories(configDir);
        Config().SetConfigDir(plat::Utf8ToUtf16(configDir));
        // Known settings of every kind to compare with.
        Config().SetMonitorSettings(CClientConfigMgr::OriginServer, CMonitorSettings(10));
        Config().SetProfileSettings(CClientConfigMgr::OriginServer, CProfileSettings(20));
        CAppProtSettings appProt;
        appProt.SetId(30);
        Config().SetAppProtSettings(CClientConfigMgr::OriginServer, appProt);
    }

    static CClientConfigMgr& Config() { return CClientConfigMgr::GetInstance(); }
    static CMonitorSettings Monitor()
    {
        CMonitorSettings settings;
        Config().GetMonitorSettings(settings);
        return settings;
    }
    static CProfileSettings Profile()
    {
        CProfileSettings settings;
        Config().GetProfileSettings(settings);
        return settings;
    }
    static CAppProtSettings AppProt()
    {
        CAppProtSettings settings;
        Config().GetAppProtSettings(settings);
        return settings;
    }

    std::string configDir;
};

TEST_F(SettingsFromTheServer, OlderMonitoringMessageGivesDailyAndTheNewerHourlyDetail)
{
    CSetMonitorSettings2Msg hourly;
    hourly.SettingsId = 31;
    hourly.Enabled = true;
    hourly.Record.EnableHourlyDetail = 1;
    Deliver(hourly);
    EXPECT_EQ(Monitor().GetId(), 31);
    EXPECT_TRUE(Monitor().IsHourlyDetail());
    EXPECT_TRUE(std::filesystem::exists(configDir + "/ServerConfig.xml"));

    CSetMonitorSettingsMsg older;
    older.SettingsId = 15;
    older.Enabled = true;
    older.Record.EnableHourlyDetail = 1;
    Deliver(older);
    EXPECT_EQ(Monitor().GetId(), 15);
    EXPECT_FALSE(Monitor().IsHourlyDetail());
}

TEST_F(SettingsFromTheServer, PolicyEntriesOfKindFourChangeOnlyTheProtection)
{
    const auto blob = [](std::int32_t flag, std::vector<CSerializableAppProtSettings::NamedValue> listB,
                         std::vector<std::string> listC) {
        CSerializableAppProtSettings settings;
        settings.Flag = flag;
        settings.ListB = std::move(listB);
        settings.ListC = std::move(listC);
        return settings.Serialize();
    };
    auto broken = blob(1, {}, {"editor.exe"});
    broken.push_back(0); // a byte past list C

    const struct {
        const char* name;
        std::vector<PolicyEntry> entries;
        std::int32_t id;
        std::size_t applications;
    } cases[] = {
        {"kinds 0 and 4", {{0, 50, 1, {1, 2, 3}}, {4, 51, 1, blob(1, {}, {"editor.exe"})}}, 51, 1},
        {"flag 0 protects nothing", {{4, 52, 1, blob(0, {}, {"editor.exe"})}}, 52, 0},
        {"list B value 5 names a window class", {{4, 53, 0, blob(1, {{5, "EditorFrame"}}, {})}}, 53, 1},
        {"no entry of kind 4", {{0, 54, 1, {}}}, 53, 1},
        {"a broken blob changes nothing", {{4, 55, 1, blob(1, {}, {})}, {4, 56, 1, broken}}, 53, 1},
    };
    for (const auto& c : cases) {
        CSetPolicyMsg policy;
        policy.Entries = c.entries;
        Deliver(policy);
        EXPECT_EQ(AppProt().GetId(), c.id) << c.name;
        EXPECT_EQ(AppProt().GetApplications().size(), c.applications) << c.name;
        EXPECT_EQ(Monitor().GetId(), 10) << c.name;
        EXPECT_EQ(Profile().GetId(), 20) << c.name;
    }
    EXPECT_FALSE(AppProt().IsEnabled()); // the entry of id 53 was not enforced
    EXPECT_TRUE(capture->Contains("The buffer was larger than expected"));
}

TEST_F(SettingsFromTheServer, ZeroTimeoutsMeanNeverAndEverythingElseStays)
{
    CSetProfile2Msg profile;
    profile.ProfileId = 77;
    profile.Description = u"Nights";
    profile.Enforce = true;
    ProfileSchemeBytes scheme{};
    scheme[0] = 3; // the scheme's id; its name and all eight time-outs 0
    profile.Schemes = {scheme};
    Deliver(profile);

    const CProfileSettings applied = Profile();
    EXPECT_EQ(applied.GetId(), 77);
    EXPECT_EQ(applied.GetDescription(), u"Nights");
    EXPECT_TRUE(applied.IsEnabled());
    ASSERT_EQ(applied.GetSchemes().size(), 1u);
    EXPECT_FALSE(applied.GetSchemes()[0].Guid.IsZero()); // enforceable
    for (const CPowerSchemeValues* values : {&applied.GetSchemes()[0].PluggedIn, &applied.GetSchemes()[0].Batteries}) {
        EXPECT_EQ(values->StandbyAfter, 0);
        EXPECT_EQ(values->MonitorsOffAfter, 0);
        EXPECT_EQ(values->HibernateAfter, 0);
        EXPECT_EQ(values->USBSelectiveSuspend, CPowerSchemeValues::DoNotChange);
        EXPECT_EQ(values->PowerButtonAction, CPowerSchemeValues::DoNotChange);
        EXPECT_EQ(values->MaximumProcessorState, CPowerSchemeValues::DoNotChange);
    }
    // The handler consumed the message's lists.
    EXPECT_TRUE(profile.Schemes.empty());
}

TEST_F(SettingsFromTheServer, ASnapshotAppliesOnlyProtectionAndProfile)
{
    CClientConfig monitoringOnly;
    monitoringOnly.Monitoring = CMonitorSettings(99);
    comm->OnClientConfiguration(monitoringOnly);
    EXPECT_EQ(Monitor().GetId(), 10);
    EXPECT_EQ(Profile().GetId(), 20);
    EXPECT_EQ(AppProt().GetId(), 30);

    CClientConfig both;
    both.Profile = CProfileSettings(21);
    CAppProtSettings appProt;
    appProt.SetId(31);
    both.AppProtection = appProt;
    both.Monitoring = CMonitorSettings(98);
    comm->OnClientConfiguration(both);
    EXPECT_EQ(Profile().GetId(), 21);
    EXPECT_EQ(AppProt().GetId(), 31);
    EXPECT_EQ(Monitor().GetId(), 10);
}

} // namespace
