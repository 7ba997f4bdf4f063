#include <gtest/gtest.h>

#include "common/QuorlanException.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/LegacyPolicyReaders.h"
#include "kestrovaqx/config/RegConfigProvider.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/config/tests/TestHelpers.h"

namespace {

class RegConfigProviderTest : public configtest::ServiceKeyTest {
protected:
    std::unique_ptr<CClientConfig> Create() { return CRegConfigProvider(m_service).CreateConfig(); }
};

const char16_t kProfileDocument[] =
    u"<?xml version=\"1.0\" encoding=\"utf-8\"?><ClientConfiguration>"
    u"<Monitoring><ID>99</ID></Monitoring>"
    u"<Brindle><ID>12</ID><Enforce>true</Enforce><Schemes><Scheme Name=\"Day\"/></Schemes></Brindle>"
    u"</ClientConfiguration>";
const char16_t kPolicyDocument[] =
    u"<ClientConfiguration><AppProtection><ID>4</ID><Enforce>true</Enforce><Applications>"
    u"<Application Name=\"Word\"><Action>StopTransition</Action></Application></Applications></AppProtection>"
    u"<WakeUpSettings><WakeByMouse>enable</WakeByMouse></WakeUpSettings></ClientConfiguration>";

} // namespace

TEST_F(RegConfigProviderTest, AnEmptyRegistryGivesTheFourLegacyDefaults)
{
    const auto config = Create();
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->Profile && config->Monitoring && config->TraceLog && config->AppProtection);
    EXPECT_FALSE(config->WakeUp);
    EXPECT_TRUE(config->Scripts.empty());

    EXPECT_EQ(config->Profile->GetId(), -1);
    EXPECT_FALSE(config->Profile->IsEnabled());
    EXPECT_TRUE(config->Profile->GetSchemes().empty());
    EXPECT_TRUE(config->Profile->GetTasks().empty());

    // Unlike a document without the section: everything off, sending at midnight.
    const CMonitorSettings& m = *config->Monitoring;
    EXPECT_EQ(m.GetId(), -1);
    EXPECT_FALSE(m.IsEnabled() || m.GetSendDataToServer() || m.GetCollectUserActivityData() || m.IsHourlyDetail());
    FILETIME sendTime = 1;
    m.GetSendDataTime(sendTime);
    EXPECT_EQ(CompareTimeOfDay(sendTime, 0), 0);
    EXPECT_EQ(m.GetMaxSendDataOffset(), 0);

    EXPECT_EQ(config->TraceLog->GetId(), -1);
    EXPECT_EQ(config->TraceLog->GetLevel(), 2);
    EXPECT_EQ(config->TraceLog->GetLogSizeLimit(), 1048576);
    EXPECT_EQ(config->TraceLog->GetLogCountLimit(), 0);

    EXPECT_EQ(config->AppProtection->GetId(), -1);
    EXPECT_FALSE(config->AppProtection->IsEnabled());
    EXPECT_EQ(config->AppProtection->GetPollInterval(), 60);
    EXPECT_TRUE(config->AppProtection->GetApplications().empty());
}

TEST_F(RegConfigProviderTest, LegacyValuesGiveTheirSectionsOnly)
{
    plat::RegKey profile = SubKey(u"Profile");
    SetRegistryWSTR(profile, u"BrindleXML", kProfileDocument);
    plat::RegKey policy = SubKey(u"AppProtSettings");
    SetRegistryWSTR(policy, u"PolicyXML", kPolicyDocument);
    plat::RegKey monitor = SubKey(u"MonitorSettings");
    SetRegistryDWORD(monitor, u"MonitorId", 31);
    SetRegistryDWORD(monitor, u"Enabled", 1);
    plat::RegKey trace = SubKey(u"TraceLogSettings");
    SetRegistryDWORD(trace, u"TraceLogId", 32);

    const auto config = Create();
    EXPECT_EQ(config->Profile->GetId(), 12);
    EXPECT_TRUE(config->Profile->IsEnabled());
    ASSERT_EQ(config->Profile->GetSchemes().size(), 1u);
    EXPECT_EQ(config->AppProtection->GetId(), 4);
    ASSERT_EQ(config->AppProtection->GetApplications().size(), 1u);
    EXPECT_EQ(config->AppProtection->GetApplications()[0].GetAppFriendlyName(), u"Word");
    // The monitoring section of the profile's document and the wake-up section of
    // the policy's are not used.
    EXPECT_EQ(config->Monitoring->GetId(), 31);
    EXPECT_TRUE(config->Monitoring->IsEnabled());
    EXPECT_EQ(config->TraceLog->GetId(), 32);
    EXPECT_FALSE(config->WakeUp);
}

TEST_F(RegConfigProviderTest, LegacyDocumentsWithoutTheirSectionOrText)
{
    plat::RegKey profile = SubKey(u"Profile");
    SetRegistryWSTR(profile, u"BrindleXML", kPolicyDocument); // no Brindle section
    plat::RegKey policy = SubKey(u"AppProtSettings");
    SetRegistryDWORD(policy, u"PolicyXML", 1); // not a text
    EXPECT_FALSE(ReadProfileSettingsFromRegistry(m_service));
    EXPECT_FALSE(ReadAppProtSettingsFromRegistry(m_service));
    EXPECT_EQ(Create()->Profile->GetId(), -1);

    // A document that does not parse fails the whole read.
    SetRegistryWSTR(profile, u"BrindleXML", u"<ClientConfiguration><Brindle>");
    testsupport::ScopedLogCapture log;
    EXPECT_THROW(Create(), CQuorlanException);
}

TEST_F(RegConfigProviderTest, NullSnapshotIsRefused)
{
    CRegConfigProvider provider(m_service);
    try {
        provider.GetConfig(nullptr);
        ADD_FAILURE();
    } catch (const CClientConfigException& e) {
        EXPECT_EQ(e.GetErrorText(), u"Null pConfig argument passed to Getconfig");
    }
}
