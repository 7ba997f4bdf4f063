// The window messages pumped in GLib's loop, as the window programs pump them:
// the queue's descriptor wakes the loop while there is something to take, and
// only then; a loop asleep there waits for input, and is never hung.
#include "platform/gui/gtk/WindowQueue.h"

#include <glib.h>
#include <glib-unix.h>
#include <glibmm/init.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/WinError.h"
#include "platform/files/UniqueFd.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/ClassTable.h"
#include "platform/window/MessageFrame.h"
#include "platform/window/Messages.h"
#include "platform/window/Window.h"

namespace {

namespace w = plat::window;

constexpr UINT kCounted = w::WM_USER + 1;
constexpr UINT kModal = w::WM_USER + 2;
constexpr UINT kTellSleep = w::WM_USER + 3;
constexpr UINT kDouble = w::WM_USER + 4;

std::vector<w::WPARAM> g_counted;
// What a modal loop run inside kModal's procedure found.
struct ModalLoop {
    int sender = -1; // closed by the procedure: its sender gives up meanwhile
    int ready = -1;
    bool readable = true;
    int dispatches = -1;
} g_modal;

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// How often GLib's loop finds a source ready and dispatches it in `rounds`
// looks that never wait: the wake-ups a sleeping loop would have.
int Dispatches(int rounds)
{
    int n = 0;
    for (int i = 0; i < rounds; ++i)
        if (g_main_context_iteration(nullptr, FALSE)) ++n;
    return n;
}

w::LRESULT QueueProc(w::HWND window, UINT message, w::WPARAM wParam, w::LPARAM lParam)
{
    if (message == kCounted) {
        g_counted.push_back(wParam);
        return 0;
    }
    if (message == kModal) {
        ::close(std::exchange(g_modal.sender, -1));
        g_modal.readable = Readable(g_modal.ready);
        g_modal.dispatches = Dispatches(100);
        return 1;
    }
    return w::DefWindowProcW(window, message, wParam, lParam);
}

// A sender of another process as the pump meets it: connected to the queue's
// socket, with one message written.
plat::files::UniqueFd Sender(w::HWND window, UINT message, w::WPARAM wParam, w::detail::FrameKind kind)
{
    plat::files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = w::QueueSocketPath(static_cast<DWORD>(::getpid()));
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    w::detail::Frame frame;
    frame.kind = kind;
    frame.window = static_cast<std::uint32_t>(window);
    frame.message = message;
    frame.wParam = wParam;
    const std::string bytes = w::detail::EncodeFrame(frame);
    if (::write(fd.Get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
    return fd;
}

class WindowQueueTest : public ::testing::Test {
protected:
    WindowQueueTest()
    {
        Glib::init();
        w::WNDCLASSEXW wc;
        wc.lpfnWndProc = QueueProc;
        wc.lpszClassName = u"QueueTestWindow";
        w::RegisterClassExW(&wc);
        window = w::CreateWindowExW(0, u"QueueTestWindow", u"pumped in GLib", 0, 0, 0, 10, 10, 0, 0);
        g_counted.clear();
        g_modal = {};
    }
    ~WindowQueueTest() override
    {
        source.reset();
        // Whatever the loop still holds for the queue goes before the queue.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        w::DestroyWindow(window);
        w::testhooks::ResetMessageQueue();
    }

    plat::testing::TempStateRoot root;
    w::HWND window = 0;
    std::unique_ptr<plat::gui::WindowQueueSource> source =
        std::make_unique<plat::gui::WindowQueueSource>([](int) {});
};

// A stopped pump's backlog holds posts whose senders have left (every broadcast
// posts and closes): once the loop has taken them, nothing wakes it until the
// next message comes.
TEST_F(WindowQueueTest, PostsWhoseSendersLeftBeforeThePumpTookThemLeaveTheLoopAsleep)
{
    ASSERT_TRUE(source->Attached());
    const int ready = w::MessageQueueDescriptor();
    ASSERT_GE(ready, 0);
    // The loop does not run meanwhile: the senders post and leave.
    for (w::WPARAM i = 0; i < 5; ++i) ASSERT_GE(Sender(window, kCounted, i, w::detail::FrameKind::Post).Get(), 0);
    // It goes on and takes them all.
    for (int i = 0; i < 100 && g_counted.size() < 5; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(g_counted, (std::vector<w::WPARAM>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(Readable(ready));
    EXPECT_EQ(Dispatches(100), 0);
    // The next post wakes it, and it sleeps again.
    ASSERT_GE(Sender(window, kCounted, 5, w::detail::FrameKind::Post).Get(), 0);
    for (int i = 0; i < 100 && g_counted.size() < 6; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(g_counted.size(), 6u);
    EXPECT_FALSE(Readable(ready));
    EXPECT_EQ(Dispatches(100), 0);
}

// A procedure that runs a modal loop (a pop-up, a message box) while its sender
// gives up waiting: the loop sleeps all the same.
TEST_F(WindowQueueTest, ASenderThatLeavesWhileItsMessageIsServedLeavesTheModalLoopAsleep)
{
    g_modal.ready = w::MessageQueueDescriptor();
    plat::files::UniqueFd sender = Sender(window, kModal, 0, w::detail::FrameKind::Send);
    ASSERT_GE(sender.Get(), 0);
    g_modal.sender = sender.Release();
    for (int i = 0; i < 100 && g_modal.dispatches < 0; ++i) g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(g_modal.sender, -1) << "the procedure did not run";
    EXPECT_FALSE(g_modal.readable);
    EXPECT_EQ(g_modal.dispatches, 0);
    EXPECT_FALSE(Readable(g_modal.ready));
    EXPECT_EQ(Dispatches(100), 0);
}

// A GLib program of another process (below): its procedure, and a source that
// tells the test on descriptor 3 when the loop next goes to sleep.
bool g_tellSleep = false;

// Other work of the loop's (a redraw, say), asked for on the link, that keeps it
// from its queue until the test lets it go. Meanwhile it tells the test ('q')
// when a sender reaches the queue: a loop taken for hung is never connected to,
// and a sender that connects would wait for the answer until the loop is let go.
// Below the queue's source: a connection the test closed before it asked is
// taken first, never seen here as a sender.
gboolean BusyAwayFromTheQueue(gint link, GIOCondition, gpointer)
{
    char c = 0;
    if (::read(link, &c, 1) != 1) return G_SOURCE_REMOVE;
    c = 'h';
    if (::write(link, &c, 1) != 1) std::exit(7);
    bool reached = false;
    for (;;) {
        pollfd p[2] = {{link, POLLIN, 0}, {w::MessageQueueDescriptor(), POLLIN, 0}};
        if (::poll(p, reached ? 1 : 2, -1) < 0) std::exit(9);
        if (p[0].revents != 0) break;
        c = 'q';
        if (::write(link, &c, 1) != 1) std::exit(10);
        reached = true;
    }
    if (::read(link, &c, 1) != 1) std::exit(7);
    return G_SOURCE_CONTINUE;
}

w::LRESULT IdleProc(w::HWND window, UINT message, w::WPARAM wParam, w::LPARAM lParam)
{
    switch (message) {
    case kTellSleep: g_tellSleep = true; return 1;
    case kDouble: return static_cast<w::LRESULT>(wParam * 2);
    case w::WM_CLOSE: w::PostQuitMessage(0); return 0;
    default: return w::DefWindowProcW(window, message, wParam, lParam);
    }
}

gboolean TellSleep(GSource*, gint* timeout)
{
    *timeout = -1;
    const char c = 's';
    if (std::exchange(g_tellSleep, false) && ::write(3, &c, 1) != 1) std::exit(8);
    return FALSE;
}
gboolean NotReady(GSource*) { return FALSE; }
gboolean NotDispatched(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
GSourceFuncs g_tellSleepFuncs = {TellSleep, NotReady, NotDispatched, nullptr, nullptr, nullptr};

TEST(WindowQueueHelper, DISABLED_IdleProgram)
{
    Glib::init();
    w::WNDCLASSEXW wc;
    wc.lpfnWndProc = IdleProc;
    wc.lpszClassName = u"IdleProgramWindow";
    ASSERT_NE(w::RegisterClassExW(&wc), 0);
    const w::HWND window = w::CreateWindowExW(0, u"IdleProgramWindow", u"idle", 0, 0, 0, 10, 10, 0, 0);
    ASSERT_NE(window, 0u);
    bool quit = false;
    plat::gui::WindowQueueSource queue([&](int) { quit = true; });
    ASSERT_TRUE(queue.Attached());
    GSource* tell = g_source_new(&g_tellSleepFuncs, sizeof(GSource));
    g_source_attach(tell, nullptr);
    g_unix_fd_add_full(G_PRIORITY_LOW, 3, G_IO_IN, BusyAwayFromTheQueue, nullptr, nullptr);
    const std::uint32_t handle = static_cast<std::uint32_t>(window);
    ASSERT_EQ(::write(3, &handle, sizeof handle), static_cast<ssize_t>(sizeof handle));
    while (!quit) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tell);
    g_source_unref(tell);
    w::DestroyWindow(window);
}

// The link's next byte, 0 when the helper went or wrote nothing within the
// guard against a hang.
char ReadWithin(const plat::testing::LinkedTestProcess& helper)
{
    pollfd p{helper.Link(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(plat::testing::kHangGuard.count())) != 1) return 0;
    return helper.Read();
}

// However long a GLib program sleeps in its loop with nothing to do, a sender
// that gives up on hung programs (as a log-off does) reaches it; a loop kept
// from its queue by other work past the hung time-out is still taken for hung.
TEST(WindowQueueIdle, AnIdleLoopIsNeverHungAndABusyOneStillIs)
{
    plat::testing::TempStateRoot root;
    struct Restore {
        ~Restore()
        {
            w::testhooks::SetHungTimeout(0);
            w::testhooks::ResetMessageQueue();
        }
    } restore;
    plat::testing::LinkedTestProcess helper(0, "WindowQueueHelper.DISABLED_IdleProgram", "KQX_IDLE_PROGRAM=1");
    ASSERT_TRUE(helper.Started());
    std::uint32_t handle = 0;
    ASSERT_EQ(::read(helper.Link(), &handle, sizeof handle), static_cast<ssize_t>(sizeof handle));
    const w::HWND window = handle;
    constexpr DWORD kHungMs = 50;
    // Well past the hung time-out: whatever the machine's speed, the program
    // has been left alone that long at least.
    constexpr auto kLeftAlone = std::chrono::milliseconds(4 * kHungMs);
    constexpr UINT kAnswerMs = static_cast<UINT>(plat::testing::kHangGuard.count());
    w::testhooks::SetHungTimeout(kHungMs);

    std::uintptr_t result = 0;
    ASSERT_EQ(w::SendMessageTimeoutW(window, kTellSleep, 0, 0, w::SMTO_NORMAL, kAnswerMs, &result), 1);
    ASSERT_EQ(ReadWithin(helper), 's');
    std::this_thread::sleep_for(kLeftAlone);
    EXPECT_EQ(w::SendMessageTimeoutW(window, kDouble, 21, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &result), 1)
        << plat::GetLastError();
    EXPECT_EQ(result, 42u);

    helper.Tell('b');
    ASSERT_EQ(ReadWithin(helper), 'h');
    std::this_thread::sleep_for(kLeftAlone);
    // Refused without a connection. A send that reached the queue instead would
    // wait for the busy loop: the helper says so, and is let go at once.
    const plat::files::UniqueFd ended(::eventfd(0, EFD_CLOEXEC));
    ASSERT_GE(ended.Get(), 0);
    w::LRESULT sent = -1;
    DWORD error = 0;
    std::thread sender([&] {
        std::uintptr_t answer = 0;
        sent = w::SendMessageTimeoutW(window, kDouble, 1, 0, w::SMTO_ABORTIFHUNG, kAnswerMs, &answer);
        error = plat::GetLastError();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t told = ::write(ended.Get(), &one, sizeof one);
    });
    pollfd first[2] = {{ended.Get(), POLLIN, 0}, {helper.Link(), POLLIN, 0}};
    EXPECT_GT(::poll(first, 2, static_cast<int>(plat::testing::kHangGuard.count())), 0)
        << "neither did the send end nor did it reach the busy loop's queue";
    const bool reached = (first[0].revents & POLLIN) == 0 && (first[1].revents & POLLIN) != 0 && helper.Read() == 'q';
    EXPECT_FALSE(reached) << "a send that gives up on hung programs reached a loop kept from its queue past the "
                             "hung time-out: the loop was taken for one waiting for input";
    helper.Tell('g');
    sender.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));

    ASSERT_TRUE(w::PostMessageW(window, w::WM_CLOSE, 0, 0));
    EXPECT_EQ(helper.End(), 0);
}

} // namespace
