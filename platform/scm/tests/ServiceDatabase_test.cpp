#include <gtest/gtest.h>

#include "platform/registry/Registry.h"
#include "platform/scm/Scm.h"
#include "platform/stateroot/TempStateRoot.h"

using namespace plat;

namespace {

class ServiceDatabaseTest : public ::testing::Test {
protected:
    ServiceDatabaseTest() : m_manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS)) {}
    ~ServiceDatabaseTest() override
    {
        CloseServiceHandle(m_manager);
        scmtest::ClearInjectedFailures();
    }

    SC_HANDLE Create(std::u16string_view name, DWORD startType = SERVICE_AUTO_START)
    {
        return CreateService(m_manager, name, u"Quorlan Kestrova Client", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             startType, SERVICE_ERROR_NORMAL, u"/opt/kestrova/bin/kestrovaqx", {}, {u"RPCSS"}, {});
    }

    plat::testing::TempStateRoot m_root;
    SC_HANDLE m_manager;
};

TEST_F(ServiceDatabaseTest, CreateQueryChangeAndDelete)
{
    SC_HANDLE service = Create(u"KestrovaQX");
    ASSERT_NE(service, nullptr) << GetLastError();

    QUERY_SERVICE_CONFIG config;
    ASSERT_TRUE(QueryServiceConfig(service, &config));
    EXPECT_EQ(config.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(config.dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.lpBinaryPathName, u"/opt/kestrova/bin/kestrovaqx");
    EXPECT_EQ(config.lpDependencies, std::vector<std::u16string>{u"RPCSS"});
    EXPECT_EQ(config.lpServiceStartName, u"LocalSystem");
    EXPECT_EQ(config.lpDisplayName, u"Quorlan Kestrova Client");
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    // Only the start type changes.
    ASSERT_TRUE(ChangeServiceConfig(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE));
    ASSERT_TRUE(QueryServiceConfig(service, &config));
    EXPECT_EQ(config.dwStartType, SERVICE_DISABLED);
    EXPECT_EQ(config.lpBinaryPathName, u"/opt/kestrova/bin/kestrovaqx");
    EXPECT_FALSE(StartService(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    EXPECT_FALSE(ChangeServiceConfig(service, SERVICE_NO_CHANGE, 5, SERVICE_NO_CHANGE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Not running: a stop has nothing to stop.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(service);
    EXPECT_EQ(OpenService(m_manager, u"KestrovaQX", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceDatabaseTest, RefusalsCarryTheirCodes)
{
    SC_HANDLE first = Create(u"KestrovaQX");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Create(u"kestrovaqx"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    SC_HANDLE connectOnly = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    EXPECT_EQ(CreateService(connectOnly, u"Other", {}, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/bin/true", {}, {}, {}),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Each call needs its own right.
    SC_HANDLE queryOnly = OpenService(connectOnly, u"KestrovaQX", SERVICE_QUERY_STATUS);
    ASSERT_NE(queryOnly, nullptr);
    QUERY_SERVICE_CONFIG config;
    SERVICE_STATUS status;
    EXPECT_FALSE(QueryServiceConfig(queryOnly, &config));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ChangeServiceConfig(queryOnly, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteService(queryOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ControlService(queryOnly, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Shutdown and power events come from the system, never from ControlService.
    EXPECT_FALSE(ControlService(first, SERVICE_CONTROL_SHUTDOWN, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A failed write leaves no half service behind.
    RegInjectFailure(RegOp::Set, ERROR_ACCESS_DENIED, u"Half", 1);
    EXPECT_EQ(Create(u"Half"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_NE(Create(u"Half"), nullptr);

    scmtest::InjectFailure(scmtest::ScmOp::ChangeConfig, ERROR_SERVICE_DATABASE_LOCKED);
    EXPECT_FALSE(ChangeServiceConfig(first, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);

    CloseServiceHandle(queryOnly);
    CloseServiceHandle(connectOnly);
    CloseServiceHandle(first);
}

} // namespace
