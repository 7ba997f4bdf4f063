#include <gtest/gtest.h>

#include "platform/scm/Scm.h"
#include "platform/stateroot/TempStateRoot.h"

using namespace plat;
using ::testing::Test;

namespace {

class ScmTest : public Test {
protected:
    ~ScmTest() override { scmtest::ClearInjectedFailures(); }

    // Opens the service through a fresh manager handle; null on failure.
    SC_HANDLE Open(std::u16string_view name, DWORD access = SERVICE_QUERY_STATUS | SERVICE_START)
    {
        SC_HANDLE manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
        EXPECT_NE(manager, nullptr);
        SC_HANDLE service = OpenService(manager, name, access);
        DWORD error = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(error);
        return service;
    }

    DWORD State(SC_HANDLE service)
    {
        SERVICE_STATUS status;
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        return status.dwCurrentState;
    }

    plat::testing::TempStateRoot m_root;
};

class FakeService : public IServiceImplementation {
public:
    DWORD StartServiceImplementation() override
    {
        ++starts;
        if (startError == ERROR_SUCCESS) running = true;
        return startError;
    }
    bool IsServiceRunning() const override { return running; }
    bool running = false;
    int starts = 0;
    DWORD startError = ERROR_SUCCESS;
};

TEST_F(ScmTest, UnknownServiceDoesNotExist)
{
    EXPECT_EQ(Open(u"Schedule"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmTest, StoppedServiceStartsOnceAndStaysRunningForOtherHandles)
{
    ASSERT_EQ(scmtest::InstallService(u"Schedule", SERVICE_AUTO_START, SERVICE_STOPPED), ERROR_SUCCESS);
    SC_HANDLE service = Open(u"schedule"); // names compare without regard to case
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_TRUE(StartService(service, 0, nullptr));
    EXPECT_EQ(State(service), SERVICE_RUNNING);
    EXPECT_FALSE(StartService(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_TRUE(CloseServiceHandle(service));

    SC_HANDLE again = Open(u"Schedule");
    EXPECT_EQ(State(again), SERVICE_RUNNING);
    // Nothing hosts a simulated service: no process id.
    SERVICE_STATUS_PROCESS process;
    process.dwProcessId = 77;
    ASSERT_TRUE(QueryServiceStatusEx(again, SC_STATUS_PROCESS_INFO, &process));
    EXPECT_EQ(process.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(process.dwProcessId, 0u);
    CloseServiceHandle(again);
}

TEST_F(ScmTest, RefusalsCarryTheirCodes)
{
    ASSERT_EQ(scmtest::InstallService(u"Schedule", SERVICE_DISABLED, SERVICE_STOPPED), ERROR_SUCCESS);
    SC_HANDLE service = Open(u"Schedule");
    EXPECT_FALSE(StartService(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    CloseServiceHandle(service);

    SC_HANDLE queryOnly = Open(u"Schedule", SERVICE_QUERY_STATUS);
    EXPECT_FALSE(StartService(queryOnly, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(queryOnly);

    SC_HANDLE startOnly = Open(u"Schedule", SERVICE_START);
    SERVICE_STATUS_PROCESS process;
    EXPECT_FALSE(QueryServiceStatusEx(startOnly, SC_STATUS_PROCESS_INFO, &process));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(startOnly);

    SERVICE_STATUS status;
    EXPECT_FALSE(QueryServiceStatus(queryOnly, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(QueryServiceStatusEx(queryOnly, SC_STATUS_PROCESS_INFO, &process));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseServiceHandle(queryOnly));

    EXPECT_EQ(OpenSCManager(u"\\\\elsewhere", {}, SC_MANAGER_CONNECT), nullptr);
}

TEST_F(ScmTest, InjectedFailuresHitTheNextCallsOfTheirKind)
{
    ASSERT_EQ(scmtest::InstallService(u"Schedule", SERVICE_AUTO_START, SERVICE_STOPPED), ERROR_SUCCESS);
    scmtest::InjectFailure(scmtest::ScmOp::OpenManager, ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenSCManager({}, {}, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    scmtest::InjectFailure(scmtest::ScmOp::Query, ERROR_SERVICE_REQUEST_TIMEOUT, 2);
    SC_HANDLE service = Open(u"Schedule");
    SERVICE_STATUS status;
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_TRUE(QueryServiceStatus(service, &status));

    scmtest::InjectFailure(scmtest::ScmOp::Start, ERROR_SERVICE_NO_THREAD);
    EXPECT_FALSE(StartService(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NO_THREAD);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    CloseServiceHandle(service);
}

TEST_F(ScmTest, AttachedImplementationIsTheServiceWhileItLives)
{
    auto implementation = std::make_shared<FakeService>();
    AttachServiceImplementation(u"Schedule", implementation);

    SC_HANDLE service = Open(u"Schedule");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_TRUE(StartService(service, 0, nullptr));
    EXPECT_EQ(implementation->starts, 1);
    EXPECT_EQ(State(service), SERVICE_RUNNING);

    implementation->running = false;
    implementation->startError = ERROR_SERVICE_NO_THREAD;
    EXPECT_FALSE(StartService(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NO_THREAD);
    CloseServiceHandle(service);

    implementation.reset();
    EXPECT_EQ(Open(u"Schedule"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    AttachServiceImplementation(u"Schedule", {});
}

} // namespace
