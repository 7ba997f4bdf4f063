#include "kestrovaqx/communication/ClientStatus.h"

#include <gtest/gtest.h>

#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "platform/base/WinError.h"

namespace {

class ClientStatus : public ::testing::Test {
protected:
    void SetUp() override { CClientConfigMgr::GetInstance().ClearConfig(); }
    void TearDown() override { CClientConfigMgr::GetInstance().ClearConfig(); }
};

TEST_F(ClientStatus, BeforeAnyProfileTheProfileIsMinusOneAndNotEnforced)
{
    ClientStatusRecord record;
    record.profileId = 55;
    record.traceLogError = 9;
    ASSERT_EQ(FillClientStatus(&record), S_OK);
    EXPECT_EQ(record.profileId, -1);
    EXPECT_EQ(record.profileEnforced, 0);
    EXPECT_EQ(record.profileError, 0);
    EXPECT_EQ(record.traceLogError, 0);
    EXPECT_EQ(FillClientStatus(nullptr), E_POINTER);
}

TEST_F(ClientStatus, ReflectsTheSettingsInForce)
{
    CClientConfigMgr& config = CClientConfigMgr::GetInstance();
    CProfileSettings profile(12);
    profile.SetEnabled(true);
    config.SetProfileSettings(CClientConfigMgr::OriginServer, profile);
    CMonitorSettings monitor(7);
    monitor.SetEnabled(true);
    config.SetMonitorSettings(CClientConfigMgr::OriginServer, monitor);
    CTraceLogSettings traceLog;
    traceLog.SetId(3);
    config.SetTraceLogSetttings(CClientConfigMgr::OriginServer, traceLog);

    ClientStatusRecord record;
    ASSERT_EQ(FillClientStatus(&record), S_OK);
    EXPECT_EQ(record.profileId, 12);
    EXPECT_EQ(record.profileEnforced, 1);
    EXPECT_EQ(record.monitorId, 7);
    EXPECT_EQ(record.monitorEnabled, 1);
    EXPECT_EQ(record.monitorError, 0);
    EXPECT_EQ(record.traceLogId, 3);
}

} // namespace
