// The query object and its dialog: headless over a recording view, and on the
// simulated desktop answered by `kplat window` from another process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovasession/SessionAgentState.h"
#include "kestrovasession/StateChangeDesktopView.h"
#include "kestrovasession/StateChangeQuery.h"
#include "orvandel/LogonSession.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/SessionFolder.h"
#include "platform/window/Messages.h"

namespace {

using namespace std::chrono_literals;
namespace w = plat::window;

_STATE_CHANGE_QUERY Query(std::int32_t minutes, std::int32_t skip = 1, std::int32_t maxDelay = 0)
{
    _STATE_CHANGE_QUERY q(OriginSleepTimer);
    q.TargetState = 1;
    q.SetMessage(u"Idle for an hour");
    q.CountdownMinutes = minutes;
    q.SkipAllowed = skip;
    q.MaxDelayHours = maxDelay;
    return q;
}

// A view that records what the dialog asks of it; it clicks nothing itself.
struct RecordingView final : IStateChangeDlgView {
    struct Log {
        std::atomic<int> made{0}, shown{0}, refreshed{0}, closed{0};
        std::atomic<bool> failShow{false};
    };
    explicit RecordingView(Log& log) : log(log) { ++log.made; }
    bool Show(CStateChangeDlgModel&) override
    {
        if (log.failShow) {
            plat::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        ++log.shown;
        return true;
    }
    void Refresh() override { ++log.refreshed; }
    void Close() override { ++log.closed; }
    Log& log;
};

class StateChangeQueryTest : public ::testing::Test {
protected:
    StateChangeQueryTest() { CSessionAgentState::Process().Reset(); }
    ~StateChangeQueryTest() override { CSessionAgentState::Process().Reset(); }

    std::shared_ptr<const StateChangeDlgEnvironment> Environment()
    {
        StateChangeDlgEnvironment e;
        e.clock = &clock;
        e.lastInput = [](std::uint32_t* tick) {
            *tick = 1;
            return true;
        };
        e.keepAwake = [this] { ++keptAwake; };
        e.makeViews = [this] {
            std::vector<std::unique_ptr<IStateChangeDlgView>> views;
            views.push_back(std::make_unique<RecordingView>(log));
            return views;
        };
        e.onShown = [this](CStateChangeDlgModel& model) {
            current = &model;
            shown.Increment();
        };
        return StateChangeDlgEnvironment::WithDefaults(std::move(e));
    }

    testsupport::ScopedStateRoot root;
    plat::ManualClock clock;
    RecordingView::Log log;
    std::atomic<int> keptAwake{0};
    std::atomic<CStateChangeDlgModel*> current{nullptr};
    plat::AwaitableCounter shown;
};

TEST_F(StateChangeQueryTest, AnInactiveSessionOrNoCountdownAnswersProceedWithoutAWindow)
{
    auto query = MakeComObject<CStateChangeQuery>(Environment());
    std::int32_t answer = 7;
    CSessionAgentState::Process().sessionActive = false;
    EXPECT_EQ(query->QueryChangeState(Query(5), &answer), S_OK);
    EXPECT_EQ(answer, 0);
    CSessionAgentState::Process().sessionActive = true;
    answer = 7;
    EXPECT_EQ(query->QueryChangeState(Query(0), &answer), S_OK);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(log.made, 0);
    EXPECT_EQ(query->QueryChangeState(Query(5), nullptr), E_POINTER);
}

TEST_F(StateChangeQueryTest, ADialogThatCannotBeShownAnswersProceedAndSaysSo)
{
    testsupport::ScopedLogCapture capture;
    log.failShow = true;
    auto query = MakeComObject<CStateChangeQuery>(Environment());
    std::int32_t answer = 7;
    EXPECT_EQ(query->QueryChangeState(Query(5, 1, 2), &answer), S_OK);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(capture->Contains("could not be shown (error 8)")) << ::testing::PrintToString(capture->Messages());
}

TEST_F(StateChangeQueryTest, TheCountdownRefreshesOnceASecondAndEndsAsProceed)
{
    testsupport::ScopedLogCapture capture;
    auto query = MakeComObject<CStateChangeQuery>(Environment());
    std::promise<std::int32_t> answer;
    std::jthread asker([&](std::stop_token stop) { answer.set_value(query->Ask(Query(1, 1, 200), stop)); });
    ASSERT_TRUE(shown.AwaitAtLeast(1, plat::testing::kHangGuard));
    // Each second is one wait on the clock and one refresh of the views.
    for (int second = 1; second <= 60; ++second) {
        ASSERT_TRUE(clock.AwaitWaitsStarted(static_cast<std::uint64_t>(second), plat::testing::kHangGuard)) << second;
        clock.AdvanceSeconds(1);
    }
    ASSERT_TRUE(clock.AwaitWaitsStarted(61, plat::testing::kHangGuard));
    EXPECT_EQ(current.load()->RemainingText(), u"0 minutes, 0 seconds");
    clock.Advance(plat::kTicksPerMillisecond);
    auto result = answer.get_future();
    asker.join();
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(log.shown, 1);
    EXPECT_EQ(log.closed, 1);
    EXPECT_EQ(log.refreshed, 61); // the first texts, then one a second
    EXPECT_EQ(keptAwake, 60); // once a second, not every 100 ms
    // The server's maximum delay was more than the list offers.
    EXPECT_TRUE(capture->Contains("The maximum delay of 200 hours is more than the list offers; it offers 168."));
}

TEST_F(StateChangeQueryTest, ASecondQueryWaitsForTheFirstAndADepartedCallerClosesTheDialog)
{
    auto query = MakeComObject<CStateChangeQuery>(Environment());
    std::promise<std::int32_t> first, second;
    std::jthread a([&](std::stop_token stop) { first.set_value(query->Ask(Query(5), stop)); });
    ASSERT_TRUE(shown.AwaitAtLeast(1, plat::testing::kHangGuard));
    CStateChangeDlgModel* firstModel = current;
    std::jthread b([&](std::stop_token stop) { second.set_value(query->Ask(Query(5), stop)); });
    ASSERT_TRUE(query->QueuedQueries().AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_EQ(log.shown, 1);

    // The first caller goes away: its dialog closes, the second one shows.
    a.request_stop();
    ASSERT_TRUE(shown.AwaitAtLeast(2, plat::testing::kHangGuard));
    EXPECT_NE(current.load(), firstModel);
    EXPECT_EQ(log.closed, 1);
    current.load()->Skip();
    a.join();
    b.join();
    EXPECT_EQ(first.get_future().get(), 0);
    EXPECT_EQ(second.get_future().get(), -1);
    EXPECT_EQ(log.closed, 2);

    // A waiting caller that goes away stops waiting.
    std::promise<std::int32_t> third, fourth;
    std::jthread c([&](std::stop_token stop) { third.set_value(query->Ask(Query(5), stop)); });
    ASSERT_TRUE(shown.AwaitAtLeast(3, plat::testing::kHangGuard));
    std::jthread d([&](std::stop_token stop) { fourth.set_value(query->Ask(Query(5), stop)); });
    ASSERT_TRUE(query->QueuedQueries().AwaitAtLeast(2, plat::testing::kHangGuard));
    d.request_stop();
    d.join();
    EXPECT_EQ(fourth.get_future().get(), 0);
    EXPECT_EQ(log.shown, 3);
    current.load()->Now();
    c.join();
    EXPECT_EQ(third.get_future().get(), 0);
}

// The dialog on this process's simulated desktop, with a thread pumping the
// process's queue as the agent's main thread does, answered by kplat.
class StateChangeDesktopTest : public ::testing::Test {
protected:
    StateChangeDesktopTest()
    {
        CSessionAgentState::Process().Reset();
        plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // A queue an earlier test left listens in its own state root, and what
        // it left posted is for windows of that root.
        w::testhooks::ResetMessageQueue();
        w::MSG left;
        while (w::PeekMessageW(&left, 0, 0, 0, w::PM_REMOVE)) {
        }
        // As the agent does: its hidden window first (the desktop's folder is
        // there then), and the queue listening before kplat looks.
        m_hidden = w::CreateWindowExW(0, u"Static", u"hidden", 0, 0, 0, 0, 0, 0, 0);
        w::MessageQueueDescriptor();
        m_pump = std::thread([] {
            w::MSG msg;
            while (w::GetMessageW(&msg, 0, 0, 0) > 0) w::DispatchMessageW(&msg);
        });
    }
    ~StateChangeDesktopTest() override
    {
        w::PostQuitMessage(0);
        m_pump.join();
        w::DestroyWindow(m_hidden);
        w::testhooks::ResetMessageQueue();
        plat::CoUninitialize();
        CSessionAgentState::Process().Reset();
    }

    std::shared_ptr<const StateChangeDlgEnvironment> Environment()
    {
        StateChangeDlgEnvironment e;
        e.clock = &clock;
        e.keepAwake = [] {};
        e.makeViews = [this] {
            std::vector<std::unique_ptr<IStateChangeDlgView>> views;
            auto view = std::make_unique<CStateChangeDesktopView>();
            m_view = view.get();
            views.push_back(std::move(view));
            return views;
        };
        e.onShown = [this](CStateChangeDlgModel&) {
            m_dialog = m_view->Dialog();
            m_shown.Increment();
        };
        e.onRefreshed = [this](CStateChangeDlgModel&) {
            if (m_view->DelayDialog() != 0 && m_delay == 0) {
                m_delay = m_view->DelayDialog();
                m_delayShown.Increment();
            }
        };
        return StateChangeDlgEnvironment::WithDefaults(std::move(e));
    }

    static std::string Hex(w::HWND h)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(h));
        return text;
    }

    // kplat window <args>: its exit code, its output in *out.
    static int Kplat(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        std::vector<std::string> argv{KPLAT_PATH, "window"};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess kplat(KPLAT_PATH, argv, testsupport::EnvironmentWith({}));
        const int code = kplat.Wait();
        if (out != nullptr) *out = kplat.Output();
        EXPECT_EQ(kplat.Errors(), "");
        return code;
    }

    testsupport::ScopedStateRoot root;
    plat::ManualClock clock;
    w::HWND m_hidden = 0;
    std::thread m_pump;
    CStateChangeDesktopView* m_view = nullptr;
    std::atomic<w::HWND> m_dialog{0};
    std::atomic<w::HWND> m_delay{0};
    plat::AwaitableCounter m_shown;
    plat::AwaitableCounter m_delayShown;
};

TEST_F(StateChangeDesktopTest, TheDialogIsListedFoundByItsTitleAndASkipClickAnswers)
{
    auto query = MakeComObject<CStateChangeQuery>(Environment());
    std::promise<std::int32_t> answer;
    std::jthread asker([&](std::stop_token stop) { answer.set_value(query->Ask(Query(5, 1, 0), stop)); });
    ASSERT_TRUE(m_shown.AwaitAtLeast(1, plat::testing::kHangGuard));
    const w::HWND dialog = m_dialog;

    std::string listed;
    ASSERT_EQ(Kplat({"list"}, &listed), 0);
    const std::string pid = std::to_string(::getpid());
    const std::string self = pid + "\tvisible\t";
    for (const std::string& line :
         {Hex(dialog) + "\t" + self + "#32770\tPower Change Notification\n", self + "Static\tIdle for an hour\n",
          self + "Static\tThis computer's power state will be changed to: \n", self + "Static\tStandby\n",
          self + "Static\tIn: \n", self + "Static\t5 minutes, 0 seconds\n", self + "msctls_progress32\t\n",
          self + "Button\tNow\n", self + "Button\tDelay...\n", self + "Button\tSkip\n"})
        EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
    // "Delay..." is there but disabled: no delay was offered.
    w::WINDOWINFO info;
    ASSERT_TRUE(w::GetWindowInfo(w::GetDlgItem(dialog, IDC_DELAY), &info));
    EXPECT_NE(info.dwStyle & w::WS_DISABLED, 0u);

    // A script finds the agent's process by the dialog's title (the agent
    // offers the automation library's classes to its scripts).
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(RegisterOrvandelClasses(), S_OK);
    // The machine's processes, as the agent's program sees them.
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    struct Revoke {
        ~Revoke()
        {
            RevokeOrvandelClasses();
            plat::sec::SetProcessTable(nullptr);
        }
    } revoke;
    CComPtr<orvandel::CLogonSession> session = MakeComObject<orvandel::CLogonSession>();
    CComPtr<IProcessCollection> found;
    ASSERT_EQ(session->FindProcessesByWindowTitle(BSTR(u"Power Change Notification"), plat::MissingArgument(),
                                                  found.Receive()),
              S_OK);
    ULONG count = 0;
    ASSERT_EQ(found->Count(&count), S_OK);
    bool self_found = false;
    for (ULONG i = 0; i < count; ++i) {
        CComPtr<IOSProcess> p;
        ULONG id = 0;
        if (SUCCEEDED(found->Item(i, p.Receive())) && SUCCEEDED(p->get_PID(&id)))
            self_found = self_found || id == static_cast<ULONG>(::getpid());
    }
    EXPECT_TRUE(self_found);

    ASSERT_EQ(Kplat({"click", Hex(w::GetDlgItem(dialog, IDC_SKIP))}), 0);
    asker.join();
    EXPECT_EQ(answer.get_future().get(), -1);
    EXPECT_EQ(w::FindWindowW(u"#32770", u"Power Change Notification"), 0u);
}

TEST_F(StateChangeDesktopTest, TwoHoursChosenInTheDelayDialogAndOkAnswerTwo)
{
    auto query = MakeComObject<CStateChangeQuery>(Environment());
    std::promise<std::int32_t> answer;
    std::jthread asker([&](std::stop_token stop) { answer.set_value(query->Ask(Query(5, 1, 3), stop)); });
    ASSERT_TRUE(m_shown.AwaitAtLeast(1, plat::testing::kHangGuard));
    ASSERT_EQ(Kplat({"click", Hex(w::GetDlgItem(m_dialog, IDC_DELAY))}), 0);
    ASSERT_TRUE(m_delayShown.AwaitAtLeast(1, plat::testing::kHangGuard));
    const w::HWND delay = m_delay;
    std::string listed;
    ASSERT_EQ(Kplat({"list"}, &listed), 0);
    EXPECT_NE(listed.find(Hex(delay) + "\t" + std::to_string(::getpid()) + "\tvisible\t#32770\tDelay Power Change\n"),
              std::string::npos)
        << listed;
    const w::HWND list = w::GetDlgItem(delay, IDC_DELAYLIST);
    EXPECT_EQ(w::SendMessageW(list, w::CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(w::SendMessageW(list, w::CB_GETCURSEL, 0, 0), 0);
    ASSERT_EQ(Kplat({"select", Hex(list), "2 Hours"}), 0);
    ASSERT_EQ(Kplat({"click", Hex(w::GetDlgItem(delay, IDOK))}), 0);
    asker.join();
    EXPECT_EQ(answer.get_future().get(), 2);
    EXPECT_FALSE(w::IsWindow(delay));
    EXPECT_FALSE(w::IsWindow(m_dialog));
}

TEST_F(StateChangeDesktopTest, ADepartedCallerRemovesTheWindow)
{
    auto query = MakeComObject<CStateChangeQuery>(Environment());
    std::promise<std::int32_t> answer;
    std::jthread asker([&](std::stop_token stop) { answer.set_value(query->Ask(Query(5, 1, 3), stop)); });
    ASSERT_TRUE(m_shown.AwaitAtLeast(1, plat::testing::kHangGuard));
    ASSERT_EQ(Kplat({"click", Hex(w::GetDlgItem(m_dialog, IDC_DELAY))}), 0);
    ASSERT_TRUE(m_delayShown.AwaitAtLeast(1, plat::testing::kHangGuard));
    asker.request_stop(); // the caller goes away
    asker.join();
    EXPECT_EQ(answer.get_future().get(), 0);
    std::string listed;
    ASSERT_EQ(Kplat({"list"}, &listed), 0);
    EXPECT_EQ(listed.find("#32770"), std::string::npos) << listed;
}

} // namespace

namespace {

// The agent runs as its session's user: the dialog of uid 65534's session is on
// that session's desktop, which root's kplat answers there.
TEST(StateChangeAsNobody, TheDialogOfAnotherUsersSessionIsAnsweredOnItsDesktop)
{
    testsupport::ScopedStateRoot root;
    if (const std::string why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(7, 65534), 0u);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t helper =
        plat::testing::StartAsUid(65534, "StateChangeAsNobody.DISABLED_ShowsTheDialog", "KESTROVA_SESSION=7", ready[1]);
    ::close(ready[1]);
    ASSERT_GT(helper, 0);
    // The helper writes the handle of "Skip" once its dialog shows.
    std::string handle;
    pollfd p{ready[0], POLLIN, 0};
    char buffer[32];
    const int guardMs = static_cast<int>(plat::testing::kHangGuard.count());
    while (handle.find('\n') == std::string::npos && ::poll(&p, 1, guardMs) == 1) {
        const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        if (n <= 0) break;
        handle.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    ASSERT_NE(handle.find('\n'), std::string::npos) << "the helper showed no dialog";
    handle.pop_back();
    testsupport::ChildProcess kplat(KPLAT_PATH, {KPLAT_PATH, "window", "/session", "7", "click", handle},
                                    testsupport::EnvironmentWith({}));
    EXPECT_EQ(kplat.Wait(), 0) << kplat.Errors();
    EXPECT_EQ(plat::testing::WaitForTestProcess(helper), 0);
}

TEST(StateChangeAsNobody, DISABLED_ShowsTheDialog)
{
    CSessionAgentState::Process().Reset();
    w::CreateWindowExW(0, u"Static", u"hidden", 0, 0, 0, 0, 0, 0, 0);
    w::MessageQueueDescriptor();
    std::jthread pump([] {
        w::MSG msg;
        while (w::GetMessageW(&msg, 0, 0, 0) > 0) w::DispatchMessageW(&msg);
    });
    plat::ManualClock clock;
    CStateChangeDesktopView* view = nullptr;
    StateChangeDlgEnvironment e;
    e.clock = &clock;
    e.keepAwake = [] {};
    e.makeViews = [&view] {
        std::vector<std::unique_ptr<IStateChangeDlgView>> views;
        auto desktop = std::make_unique<CStateChangeDesktopView>();
        view = desktop.get();
        views.push_back(std::move(desktop));
        return views;
    };
    e.onShown = [&view](CStateChangeDlgModel&) {
        const std::string line = std::to_string(w::GetDlgItem(view->Dialog(), IDC_SKIP)) + "\n";
        [[maybe_unused]] const ssize_t n = ::write(3, line.data(), line.size());
        ::close(3);
    };
    auto query = MakeComObject<CStateChangeQuery>(StateChangeDlgEnvironment::WithDefaults(std::move(e)));
    EXPECT_EQ(query->Ask(Query(5), {}), -1);
    w::PostQuitMessage(0);
}

} // namespace
