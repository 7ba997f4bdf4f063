// The log-on and log-off notices of a user's sessions, as the service's object
// logs them while it serves their calls: each session's notice is heard, and
// one process that repeats its notice is bounded for its session.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/QXLog.h"
#include "common/remoting/RemotingLogSink.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "platform/base/PeerLineLimiter.h"
#include "platform/com/remote/CallContext.h"

// What the remoting layer's worker does around a served call.
namespace plat::remote {
void SetCurrentCallContext(const RemoteCallContext* context) noexcept;
}

namespace noticelines {
namespace {

constexpr uid_t kUser = 1000;
constexpr pid_t kFirstAgent = 5000;
constexpr DWORD kFirstSession = 11;

// The notices reach nothing further.
class QuietBackend final : public IServiceBackend {
public:
    std::vector<std::uint8_t> GetProfileBlob() override { return {}; }
    bool IsProfileEnabled() override { return false; }
    bool IsOverrideAllowed() override { return false; }
    bool GetOverrideBrindle() override { return false; }
    void SetOverrideBrindle(bool) override {}
    void OnUserLogin(const std::u16string&, const std::u16string&) override {}
    void OnUserLogout(const std::u16string&, const std::u16string&) override {}
    void OnDisplayStateChange(std::int32_t) override {}
    void OnUserActivity() override {}
    void SaveException(std::int32_t, const std::u16string&, const std::u16string&) override {}
    HRESULT GetConnectionInfo(ConnectionRecordBytes*) override { return S_OK; }
    PlatformDescriptionBytes GetClientInfo() override { return {}; }
    ClientStatusBytes GetClientStatus() override { return {}; }
    void GetMonitorSettings(std::int32_t*, MonitorSettingsBytes*) override {}
    TraceLogSettingsBytes GetTraceLogSettings() override { return {}; }
    void GetAppProtInfo(std::int32_t*, std::int32_t*) override {}
    bool IsWOLProxy() override { return false; }
    void HoldConnection() override {}
    void ConnectToServer(const std::u16string&, std::int32_t) override {}
    void ResumeAutoConnect() override {}
    void SetLoggerLevel(const std::u16string&, const std::u16string&) override {}
    std::u16string GetLoggerLevel(const std::u16string&) override { return {}; }
    void SendLogsNow() override {}
    HRESULT SetQXSession(IUnknown*, DWORD, DWORD) override { return S_OK; }
    HRESULT OnStateChangeComplete(DWORD) override { return S_OK; }
    HRESULT AddStateChangeNotifier(IUnknown*, const std::u16string&) override { return S_OK; }
    HRESULT RemoveStateChangeNotifier(IUnknown*) override { return S_OK; }
};

// Process kFirstAgent + n runs in session kFirstSession + n, every session the user's.
class SessionsOfOneUser final : public ISessionDirectory {
public:
    bool SessionOfProcess(pid_t pid, DWORD* sessionId) const override
    {
        if (pid < kFirstAgent || pid >= kFirstAgent + 7) return false;
        *sessionId = kFirstSession + static_cast<DWORD>(pid - kFirstAgent);
        return true;
    }
    bool UserOfSession(DWORD, uid_t* uid) const override
    {
        *uid = kUser;
        return true;
    }
    bool AgentOfSession(DWORD, pid_t*) const override { return false; }
    bool HasSession(uid_t uid) const override { return uid == kUser; }
};

class ScopedCaller {
public:
    explicit ScopedCaller(pid_t pid)
    {
        m_context.uid = kUser;
        m_context.pid = pid;
        m_context.serverUid = 0;
        plat::remote::SetCurrentCallContext(&m_context);
    }
    ~ScopedCaller() { plat::remote::SetCurrentCallContext(nullptr); }
    ScopedCaller(const ScopedCaller&) = delete;
    ScopedCaller& operator=(const ScopedCaller&) = delete;

private:
    plat::RemoteCallContext m_context;
};

class NoticeLinesTest : public ::testing::Test {
protected:
    NoticeLinesTest()
    {
        plat::SetPeerLineLimiter(limiter);
        InstallRemotingLogSink();
    }
    ~NoticeLinesTest() override
    {
        RemoveRemotingLogSink();
        plat::SetPeerLineLimiter(nullptr);
    }
    std::size_t Count(const std::string& fragment)
    {
        const auto messages = log->Messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(fragment) != std::string::npos;
        }));
    }

    testsupport::ScopedLogCapture log;
    plat::ManualClock clock;
    std::shared_ptr<plat::PeerLineLimiter> limiter = std::make_shared<plat::PeerLineLimiter>(clock);
    CKestrovaQXService service{std::make_shared<QuietBackend>(), std::make_shared<SessionsOfOneUser>()};
};

// Seven sessions of one user each give their log-on and log-off notice: all
// fourteen are logged, not the five a minute one uid gets of a kind.
TEST_F(NoticeLinesTest, EachOfAUsersSevenSessionsIsHeardLoggingOnAndOff)
{
    for (pid_t pid = kFirstAgent; pid < kFirstAgent + 7; ++pid) {
        ScopedCaller call(pid);
        EXPECT_EQ(S_OK, service.OnUserLogin(BSTR(u"alice"), BSTR(u"HOST")));
        EXPECT_EQ(S_OK, service.OnUserLogout(BSTR(u"alice"), BSTR(u"HOST")));
    }
    EXPECT_EQ(7u, Count("Session notified us of user login")) << ::testing::PrintToString(log->Messages());
    EXPECT_EQ(7u, Count("Session notified us of user logout"));
    EXPECT_EQ(0u, Count("Left out"));
}

// One process that repeats its notice is held to five lines a minute in its
// session, and a process of the user in no session to five for the uid.
TEST_F(NoticeLinesTest, ARepeatedNoticeIsBoundedForItsSession)
{
    {
        ScopedCaller call(kFirstAgent + 2);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(S_OK, service.OnUserLogin(BSTR(u"alice"), BSTR(u"HOST")));
    }
    {
        ScopedCaller call(kFirstAgent + 100);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(S_OK, service.OnUserLogin(BSTR(u"alice"), BSTR(u"HOST")));
    }
    EXPECT_EQ(10u, Count("Session notified us of user login"));
    limiter->Flush();
    EXPECT_EQ(1u, Count("Left out 4 more lines about uid 1000 in session 13 in the last minute"))
        << ::testing::PrintToString(log->Messages());
    EXPECT_EQ(1u, Count("Left out 4 more lines about uid 1000 in the last minute"));
}

} // namespace
} // namespace noticelines
