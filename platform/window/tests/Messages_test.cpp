#include "platform/window/Messages.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/MessageFrame.h"
#include "platform/window/WindowList.h"
#include "platform/window/tests/StoppedPump.h"

namespace {

namespace w = plat::window;
using w::HWND;
using w::LPARAM;
using w::WindowRecord;

// The time-out of a send that must be answered: the pump is another process (a
// sanitizer's, on a loaded machine, may be slow to answer), so it is the guard
// against a hang.
constexpr UINT kAnswerMs = static_cast<UINT>(plat::testing::kHangGuard.count());

HWND AddControl(const char16_t* className, DWORD style, std::vector<w::ListItem> items = {}, HWND parent = 0,
                int id = 0, std::u16string title = u"")
{
    WindowRecord r;
    r.processId = 100;
    r.className = className;
    r.title = std::move(title);
    r.style = style;
    r.items = std::move(items);
    r.parent = parent;
    r.controlId = id;
    HWND h = 0;
    EXPECT_EQ(w::AddWindow(r, &h), 0u);
    return h;
}

WindowRecord Record(HWND h)
{
    WindowRecord r;
    std::vector<WindowRecord> list;
    EXPECT_EQ(w::ReadWindowList(&list), 0u);
    for (const WindowRecord& x : list)
        if (x.handle == h) r = x;
    return r;
}

std::vector<std::pair<bool, bool>> States(HWND h)
{
    std::vector<std::pair<bool, bool>> s;
    for (const w::ListItem& i : Record(h).items) s.emplace_back(i.selected, i.focused);
    return s;
}

class MessagesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        w::testhooks::SetHungTimeout(0);
        w::testhooks::ResetMessageQueue();
    }
    plat::testing::TempStateRoot root;
};

TEST_F(MessagesTest, GetTextIsCutToTheCallersBufferWithoutSplittingAPair)
{
    const HWND edit = AddControl(u"Edit", 0, {}, 0, 0, u"a\U0001F600b");
    struct Case {
        std::size_t room;
        w::LRESULT copied;
        std::u16string text;
    };
    for (const Case& c : std::vector<Case>{{1, 0, u""}, {2, 1, u"a"}, {3, 1, u"a"}, {1024, 4, u"a\U0001F600b"}}) {
        SCOPED_TRACE(c.room);
        std::u16string buffer(c.room, u'x');
        EXPECT_EQ(w::SendMessageW(edit, w::WM_GETTEXT, c.room, reinterpret_cast<LPARAM>(buffer.data())), c.copied);
        EXPECT_EQ(std::u16string(buffer.c_str()), c.text);
    }
    EXPECT_EQ(w::SendMessageW(edit, w::WM_GETTEXTLENGTH, 0, 0), 4);
}

TEST_F(MessagesTest, DefaultProcedureAnswersPerMessageAndControlKind)
{
    const HWND dialog = AddControl(u"#32770", 0);
    const HWND check = AddControl(u"Button", w::BS_AUTOCHECKBOX, {}, dialog, 5);
    const HWND push = AddControl(u"Button", w::BS_PUSHBUTTON, {}, dialog, 1);
    const HWND combo = AddControl(u"ComboBox", 0, {{u"Red"}, {u"Green"}, {u"green tea"}});
    const HWND list = AddControl(u"ListBox", 0, {{u"one"}, {u"two"}});
    const HWND view = AddControl(u"SysListView32", 0, {{u"apple"}, {u"Banana"}, {u"APPLE"}});
    const HWND edit = AddControl(u"Edit", 0);

    EXPECT_EQ(w::SendMessageW(edit, w::WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"typed")), 1);
    EXPECT_EQ(Record(edit).title, u"typed");
    w::SendMessageW(edit, w::WM_CHAR, u'!', 0);
    w::SendMessageW(edit, w::WM_CHAR, u'\b', 0);
    w::SendMessageW(edit, w::WM_CHAR, u's', 0);
    EXPECT_EQ(Record(edit).title, u"typeds");

    // BM_CLICK flips an automatic check box and leaves a push button's state.
    w::SendMessageW(check, w::BM_CLICK, 0, 0);
    EXPECT_EQ(w::SendMessageW(check, w::BM_GETCHECK, 0, 0), 1);
    w::SendMessageW(check, w::BM_CLICK, 0, 0);
    EXPECT_EQ(w::SendMessageW(check, w::BM_GETCHECK, 0, 0), 0);
    w::SendMessageW(push, w::BM_CLICK, 0, 0);
    EXPECT_EQ(Record(push).checkState, 0u);
    w::SendMessageW(push, w::BM_SETCHECK, w::BST_INDETERMINATE, 0);
    EXPECT_EQ(w::SendMessageW(push, w::BM_GETCHECK, 0, 0), 2);

    EXPECT_EQ(w::SendMessageW(combo, w::CB_SELECTSTRING, static_cast<w::WPARAM>(-1), reinterpret_cast<LPARAM>(u"GREEN")), 1);
    EXPECT_EQ(Record(combo).title, u"Green");
    EXPECT_EQ(w::SendMessageW(combo, w::CB_SELECTSTRING, 1, reinterpret_cast<LPARAM>(u"green")), 2);
    EXPECT_EQ(w::SendMessageW(combo, w::CB_SELECTSTRING, static_cast<w::WPARAM>(-1), reinterpret_cast<LPARAM>(u"Blue")), w::CB_ERR);
    EXPECT_EQ(w::SendMessageW(combo, w::CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(w::SendMessageW(combo, w::CB_SETCURSEL, 0, 0), 0);
    EXPECT_EQ(w::SendMessageW(combo, w::CB_SETCURSEL, 3, 0), w::CB_ERR);
    EXPECT_EQ(w::SendMessageW(combo, w::CB_GETCURSEL, 0, 0), -1);
    EXPECT_EQ(w::SendMessageW(list, w::LB_SELECTSTRING, static_cast<w::WPARAM>(-1), reinterpret_cast<LPARAM>(u"tw")), 1);
    EXPECT_EQ(w::SendMessageW(list, w::LB_SELECTSTRING, static_cast<w::WPARAM>(-1), reinterpret_cast<LPARAM>(u"x")), w::LB_ERR);
    EXPECT_EQ(w::SendMessageW(list, w::LB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(w::SendMessageW(edit, w::LB_SETCURSEL, 0, 0), -1); // not a list box

    EXPECT_EQ(w::SendMessageW(view, w::LVM_GETITEMCOUNT, 0, 0), 3);
    w::LVITEMW state;
    state.mask = w::LVIF_STATE;
    state.state = state.stateMask = w::LVIS_SELECTED | w::LVIS_FOCUSED;
    EXPECT_EQ(w::SendMessageW(view, w::LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state)), 1);
    EXPECT_EQ(w::SendMessageW(view, w::LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&state)), 1);
    EXPECT_EQ(w::SendMessageW(view, w::LVM_SETITEMSTATE, 5, reinterpret_cast<LPARAM>(&state)), 0);
    // Both selected, the last one focused.
    EXPECT_EQ(States(view), (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {true, true}}));
    char16_t text[260];
    w::LVITEMW item;
    item.pszText = text;
    item.cchTextMax = 260;
    EXPECT_EQ(w::SendMessageW(view, w::LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&item)), 6);
    EXPECT_EQ(std::u16string(text), u"Banana");

    // WM_CLOSE, sent or posted, destroys a window no process serves.
    EXPECT_TRUE(w::PostMessageW(dialog, w::WM_CLOSE, 0, 0));
    EXPECT_FALSE(w::IsWindow(dialog));
    EXPECT_FALSE(w::IsWindow(check));
    w::SendMessageW(edit, w::WM_CLOSE, 0, 0);
    EXPECT_FALSE(w::IsWindow(edit));
    std::uintptr_t result = 7;
    EXPECT_EQ(w::SendMessageTimeoutW(edit, w::WM_GETTEXTLENGTH, 0, 0, 0, 100, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// --- another process that pumps ---------------------------------------------

constexpr UINT kDouble = w::WM_USER + 1;
constexpr UINT kHang = w::WM_USER + 2;
constexpr UINT kNested = w::WM_USER + 3;    // runs a loop of its own until kEndNested
constexpr UINT kEndNested = w::WM_USER + 4;
constexpr UINT kAskBack = w::WM_USER + 5;   // sends kDouble to the window in wParam
constexpr UINT kInputSync = w::WM_USER + 6; // answers whether it came input-synchronously
constexpr UINT kBusy = w::WM_USER + 7;      // works wParam ms, looking at its queue meanwhile
int g_channel = 3;

w::LRESULT PumpProc(HWND window, UINT message, w::WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kDouble: return static_cast<w::LRESULT>(wParam * 2);
    case kHang: {
        // Tells the test it is away from its queue, then stays away until told.
        char c = 'h';
        [[maybe_unused]] ssize_t n = ::write(g_channel, &c, 1);
        n = ::read(g_channel, &c, 1);
        return 0;
    }
    case kNested: {
        // A modal loop inside a procedure that a send runs; the test hears when
        // it starts.
        w::LRESULT dispatched = 0;
        w::MSG msg;
        char c = 'n';
        [[maybe_unused]] ssize_t n = ::write(g_channel, &c, 1);
        while (w::GetMessageW(&msg, 0, 0, 0) > 0 && msg.message != kEndNested) {
            w::DispatchMessageW(&msg);
            ++dispatched;
        }
        return dispatched;
    }
    case kAskBack: return w::SendMessageW(static_cast<HWND>(wParam), kDouble, 5, 0) + 1;
    case kInputSync: return w::InInputSynchronousSend() ? 1 : 0;
    case kBusy: {
        // A long piece of work that still looks at its queue every few
        // milliseconds, as a responsive program does: never hung.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wParam);
        w::MSG msg;
        while (std::chrono::steady_clock::now() < until) {
            w::PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE);
            ::poll(nullptr, 0, 10);
        }
        return static_cast<w::LRESULT>(wParam + 1);
    }
    case w::WM_CLOSE: w::DestroyWindow(window); return 0;
    case w::WM_DESTROY: w::PostQuitMessage(3); return 0;
    default: return w::DefWindowProcW(window, message, wParam, lParam);
    }
}

TEST(MessagesHelper, DISABLED_Pump)
{
    w::WNDCLASSEXW wc;
    wc.lpfnWndProc = PumpProc;
    wc.lpszClassName = u"PumpWindow";
    ASSERT_NE(w::RegisterClassExW(&wc), 0);
    const HWND window = w::CreateWindowExW(0, u"PumpWindow", u"pumped \U0001F600", w::WS_VISIBLE, 0, 0, 100, 100, 0, 0);
    ASSERT_NE(window, 0u);
    w::MSG msg;
    w::PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE); // starts listening
    const std::uint32_t handle = static_cast<std::uint32_t>(window);
    ASSERT_EQ(::write(g_channel, &handle, sizeof handle), static_cast<ssize_t>(sizeof handle));
    int rc;
    while ((rc = w::GetMessageW(&msg, 0, 0, 0)) > 0) w::DispatchMessageW(&msg);
    std::exit(rc == 0 ? static_cast<int>(msg.wParam) : 9);
}

TEST(MessagesHelper, DISABLED_SendAsNobody)
{
    const HWND target = std::strtoul(std::getenv("KQX_TARGET"), nullptr, 16);
    gid_t none = 65534;
    if (::setgroups(1, &none) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        std::exit(8);
    std::uintptr_t result = 0;
    int failures = 0;
    if (w::SendMessageTimeoutW(target, kDouble, 2, 0, 0, 1000, &result) != 0 || plat::GetLastError() != ERROR_ACCESS_DENIED)
        failures |= 1;
    if (w::PostMessageW(target, w::WM_CLOSE, 0, 0) || plat::GetLastError() != ERROR_ACCESS_DENIED) failures |= 2;
    std::exit(failures);
}

class PumpTest : public MessagesTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
        pid = plat::testing::StartTestInOtherProcess("MessagesHelper.DISABLED_Pump", "KQX_PUMP=1", channel[1]);
        ASSERT_GT(pid, 0);
        ::close(channel[1]);
        std::uint32_t handle = 0;
        ASSERT_EQ(::read(channel[0], &handle, sizeof handle), static_cast<ssize_t>(sizeof handle));
        window = handle;
    }
    void TearDown() override
    {
        if (pid > 0) {
            w::PostMessageW(window, w::WM_CLOSE, 0, 0);
            EXPECT_EQ(plat::testing::WaitForTestProcess(pid), 3);
        }
        ::close(channel[0]);
        MessagesTest::TearDown();
    }
    int channel[2] = {-1, -1};
    pid_t pid = -1;
    HWND window = 0;
};

TEST_F(PumpTest, AnotherProcessesProcedureAnswersSentAndPostedMessages)
{
    std::uintptr_t result = 0;
    ASSERT_EQ(w::SendMessageTimeoutW(window, kDouble, 21, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &result), 1);
    EXPECT_EQ(result, 42u);
    // The text crosses typed, and is cut in the sender's buffer.
    char16_t small[9];
    EXPECT_EQ(w::SendMessageW(window, w::WM_GETTEXT, 9, reinterpret_cast<LPARAM>(small)), 7);
    EXPECT_EQ(std::u16string(small), u"pumped ");
    EXPECT_EQ(w::SendMessageW(window, w::WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"renamed")), 1);
    char16_t title[32];
    EXPECT_EQ(w::GetWindowTextW(window, title, 32), 7);
    // The window's process ends on WM_CLOSE (TearDown posts it) with its quit code.
}

TEST_F(PumpTest, AHungQueueTimesOutAndIsThenRefusedAtOnce)
{
    w::testhooks::SetHungTimeout(50);
    ASSERT_TRUE(w::PostMessageW(window, kHang, 0, 0));
    char c = 0;
    ASSERT_EQ(::read(channel[0], &c, 1), 1); // the procedure is away from its queue
    std::uintptr_t result = 0;
    // Without SMTO_ABORTIFHUNG the send waits its whole time-out; by then the
    // queue has been away longer than the hung time-out.
    EXPECT_EQ(w::SendMessageTimeoutW(window, kDouble, 1, 0, w::SMTO_NORMAL, 100, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
    // With SMTO_ABORTIFHUNG it is refused at once: given a time-out past the
    // guard against a hang, a send that waited it out instead shows past the guard.
    constexpr UINT kPastTheGuardMs = static_cast<UINT>((plat::testing::kHangGuard + std::chrono::minutes(1)).count());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w::SendMessageTimeoutW(window, kDouble, 1, 0, w::SMTO_ABORTIFHUNG, kPastTheGuardMs, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, plat::testing::kHangGuard);
    // Still so once the connections waiting for it fill its backlog: the hung
    // check comes before the connect.
    {
        w::testing::StoppedPump stopped;
        ASSERT_TRUE(stopped.Stop(pid, w::QueueSocketPath(static_cast<DWORD>(pid))));
        const auto again = std::chrono::steady_clock::now();
        EXPECT_EQ(w::SendMessageTimeoutW(window, kDouble, 1, 0, w::SMTO_ABORTIFHUNG, kPastTheGuardMs, &result), 0);
        EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - again, plat::testing::kHangGuard);
    }
    ASSERT_EQ(::write(channel[0], &c, 1), 1); // back to pumping
    ASSERT_EQ(w::SendMessageTimeoutW(window, kDouble, 3, 0, w::SMTO_NORMAL, kAnswerMs, &result), 1);
    EXPECT_EQ(result, 6u);
    ASSERT_EQ(w::SendMessageTimeoutW(window, kDouble, 4, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &result), 1);
    EXPECT_EQ(result, 8u);
}

TEST_F(PumpTest, OnlyNoTimeoutIfNotHungWaitsOutABusyReceiverThatStillPumps)
{
    // As the automation library sends every scripted message; the receiver
    // answers after twice the time-out.
    constexpr UINT kTimeoutMs = 250;
    struct Case {
        UINT flags;
        w::LRESULT handled;
        std::uintptr_t result;
    };
    for (const Case& c : {Case{w::SMTO_ABORTIFHUNG | w::SMTO_NOTIMEOUTIFNOTHUNG, 1, 2 * kTimeoutMs + 1},
                          Case{w::SMTO_ABORTIFHUNG, 0, 0}}) {
        SCOPED_TRACE(c.flags);
        std::uintptr_t result = 7;
        plat::SetLastError(0);
        EXPECT_EQ(w::SendMessageTimeoutW(window, kBusy, 2 * kTimeoutMs, 0, c.flags, kTimeoutMs, &result), c.handled);
        EXPECT_EQ(result, c.result);
        if (c.handled == 0) {
            EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
        }
    }
}

// A stopped pump whose listen backlog is full takes no connection: a send ends
// with its time-out, counted from the call, and a post after its own short wait
// (a second). The connect waits for room at most that long, as the hook sees it
// begin; each bound asserted on the clock is that wait plus the guard against a
// hang: the fault it catches is a sender held until the pump goes on, which here
// is never.
TEST_F(PumpTest, AStoppedPumpWithItsBacklogFullHoldsNoSenderPastItsTimeOut)
{
    w::testing::StoppedPump stopped;
    ASSERT_TRUE(stopped.Stop(pid, w::QueueSocketPath(static_cast<DWORD>(pid))));
    std::uintptr_t result = 7;
    constexpr UINT kTimeoutMs = 500;
    constexpr auto kSendBound = std::chrono::milliseconds(kTimeoutMs) + plat::testing::kHangGuard;
    w::testing::ConnectWaits waits;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w::SendMessageTimeoutW(window, kDouble, 1, 0, w::SMTO_ABORTIFHUNG, kTimeoutMs, &result), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSendBound);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(w::PostMessageW(window, kDouble, 1, 0));
    EXPECT_EQ(plat::GetLastError(), ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1) + plat::testing::kHangGuard);
    waits.Stop();
    const auto& seen = waits.Seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& wait : seen) EXPECT_EQ(wait.process, static_cast<DWORD>(pid));
    EXPECT_LE(seen[0].deadline, seen[0].now + kTimeoutMs);
    EXPECT_LE(seen[1].deadline, seen[1].now + 1000);
    // A click on a button no process serves is answered here, and what its
    // default procedure tells the stopped parent waits within the click's time-out.
    const HWND button = AddControl(u"Button", w::BS_PUSHBUTTON, {}, window, 1);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(w::SendMessageTimeoutW(button, w::BM_CLICK, 0, 0, w::SMTO_ABORTIFHUNG, kTimeoutMs, &result), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSendBound);
    // Going on, it serves the next sender as ever.
    stopped.Resume();
    ASSERT_EQ(w::SendMessageTimeoutW(window, kDouble, 4, 0, w::SMTO_NORMAL, kAnswerMs, &result), 1);
    EXPECT_EQ(result, 8u);
}

TEST_F(PumpTest, ASenderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as uid 65534";
    // Let uid 65534 reach the table and the socket, so only the pump's peer check stands.
    ::chmod(root.Path().c_str(), 0755);
    ::chmod((root.Path() + "/windows").c_str(), 0755);
    ::chmod((root.Path() + "/windows/windows.txt").c_str(), 0644);
    ::chmod(w::QueueSocketPath(static_cast<DWORD>(pid)).c_str(), 0666);
    char target[32];
    std::snprintf(target, sizeof target, "KQX_TARGET=%lx", static_cast<unsigned long>(window));
    const pid_t sender = plat::testing::StartTestInOtherProcess("MessagesHelper.DISABLED_SendAsNobody", target);
    EXPECT_EQ(plat::testing::WaitForTestProcess(sender), 0);
    EXPECT_TRUE(w::IsWindow(window));
}

TEST_F(PumpTest, OnlyAnInputSynchronousSendIsOneToTheProcedureAnsweringIt)
{
    std::uintptr_t result = 9;
    ASSERT_EQ(w::SendMessageTimeoutW(window, kInputSync, 0, 0, w::SMTO_NORMAL, kAnswerMs, &result), 1);
    EXPECT_EQ(result, 0u);
    w::detail::SetSendsInputSynchronous(true);
    ASSERT_EQ(w::SendMessageTimeoutW(window, kInputSync, 0, 0, w::SMTO_NORMAL, kAnswerMs, &result), 1);
    w::detail::SetSendsInputSynchronous(false);
    EXPECT_EQ(result, 1u);
    // The receiving thread forgets it with the answer.
    ASSERT_EQ(w::SendMessageTimeoutW(window, kInputSync, 0, 0, w::SMTO_NORMAL, kAnswerMs, &result), 1);
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(w::InInputSynchronousSend());
}

TEST(MessageFrame, TheInputSynchronousFlagCrossesOnASendOnly)
{
    using namespace w::detail;
    Frame sent{FrameKind::Send, Payload::None, 7, 0x16, 1, 0x80000000u, {}, true};
    Frame back;
    std::size_t used = 0;
    std::string bytes = EncodeFrame(sent);
    ASSERT_EQ(DecodeFrame(bytes, &back, &used), DecodeResult::Complete);
    EXPECT_TRUE(back.inputSynchronous);
    EXPECT_EQ(used, bytes.size());
    // A post or a reply never carries it: written as none, and refused when read.
    sent.kind = FrameKind::Post;
    ASSERT_EQ(DecodeFrame(EncodeFrame(sent), &back, &used), DecodeResult::Complete);
    EXPECT_FALSE(back.inputSynchronous);
    for (const auto& [kind, flags] : std::vector<std::pair<FrameKind, char>>{
             {FrameKind::Post, 1}, {FrameKind::Reply, 1}, {FrameKind::Send, 2}, {FrameKind::Send, 3}}) {
        SCOPED_TRACE(static_cast<int>(kind) * 10 + flags);
        sent.kind = kind;
        bytes = EncodeFrame(sent);
        bytes[10] = flags; // the flags' low byte
        EXPECT_EQ(DecodeFrame(bytes, &back, &used), DecodeResult::Malformed);
    }
}

TEST_F(PumpTest, ABroadcastReachesEveryTopLevelWindow)
{
    const HWND plain = AddControl(u"#32770", 0);
    std::uintptr_t result = 0;
    EXPECT_EQ(w::SendMessageTimeoutW(w::HWND_BROADCAST, w::WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"all"), 0, kAnswerMs, &result), 1);
    char16_t title[8];
    EXPECT_EQ(w::GetWindowTextW(plain, title, 8), 3);
    EXPECT_EQ(w::GetWindowTextW(window, title, 8), 3);
}

} // namespace

namespace {

TEST_F(PumpTest, TheWindowsOfAnEndedProcessArePruned)
{
    const HWND mine = AddControl(u"Static", 0);
    std::uintptr_t result = 0;
    ASSERT_EQ(w::SendMessageTimeoutW(window, kDouble, 1, 0, 0, kAnswerMs, &result), 1);
    w::PostMessageW(window, w::WM_CLOSE, 0, 0);
    EXPECT_EQ(plat::testing::WaitForTestProcess(pid), 3);
    pid = -1;
    // The pump destroyed its window itself; a served window whose process was
    // killed goes at the next change of the table.
    EXPECT_FALSE(w::IsWindow(window));
    WindowRecord ghost;
    ghost.processId = 999999;
    ghost.className = u"Ghost";
    ghost.served = true;
    ghost.processStart = 1;
    HWND h = 0;
    ASSERT_EQ(w::AddWindow(ghost, &h), 0u);
    EXPECT_TRUE(w::IsWindow(h));
    AddControl(u"Static", 0);
    EXPECT_FALSE(w::IsWindow(h));
    EXPECT_TRUE(w::IsWindow(mine));
}

w::LRESULT DoublingProc(HWND window, UINT message, w::WPARAM wParam, LPARAM lParam)
{
    if (message == kDouble) return static_cast<w::LRESULT>(wParam * 2);
    return w::DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(PumpTest, ALoopInsideAProcedureServesWhatComesMeanwhile)
{
    std::uintptr_t outer = 0;
    std::thread modal([&] { w::SendMessageTimeoutW(window, kNested, 0, 0, w::SMTO_NORMAL, 30000, &outer); });
    char c = 0;
    EXPECT_EQ(::read(channel[0], &c, 1), 1); // the helper's own loop runs
    // The helper's own loop inside the first send answers a second one, and
    // dispatches a post, until told to end.
    std::uintptr_t result = 0;
    EXPECT_EQ(w::SendMessageTimeoutW(window, kDouble, 21, 0, w::SMTO_NORMAL, 10000, &result), 1);
    EXPECT_EQ(result, 42u);
    ASSERT_TRUE(w::PostMessageW(window, w::WM_NULL, 0, 0));
    ASSERT_TRUE(w::PostMessageW(window, kEndNested, 0, 0));
    modal.join();
    EXPECT_EQ(outer, 1u);
}

TEST_F(PumpTest, ASenderServesWhatIsSentToItsWindowsWhileItWaits)
{
    w::WNDCLASSEXW wc;
    wc.lpfnWndProc = DoublingProc;
    wc.lpszClassName = u"TestDoubling";
    ASSERT_NE(w::RegisterClassExW(&wc), 0);
    const HWND mine = w::CreateWindowExW(0, u"TestDoubling", u"mine", 0, 0, 0, 10, 10, 0, 0);
    ASSERT_NE(mine, 0u);
    w::MSG msg;
    w::PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE); // this process listens too
    // The helper's procedure sends back to this window while this thread waits for it.
    std::uintptr_t result = 0;
    EXPECT_EQ(w::SendMessageTimeoutW(window, kAskBack, mine, 0, w::SMTO_NORMAL, 10000, &result), 1);
    EXPECT_EQ(result, 11u);
    w::DestroyWindow(mine);
    w::UnregisterClassW(u"TestDoubling");
}

} // namespace
