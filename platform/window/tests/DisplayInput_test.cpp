// The last input of a session with a display: the display's own (its X server's
// screen-saver extension) and the simulated desktop's, the later of the two.
// Each case runs a private Xvfb; a person's key press there is sent with XTest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/PlatformLog.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/DisplayInput.h"
#include "platform/window/Input.h"
#include "platform/window/Messages.h"

// Last: Xlib's macros (None, Bool, Status) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

namespace w = plat::window;

std::vector<std::string> g_displayLog;
void KeepDisplayLog(plat::PlatformLogLevel, std::string_view line) { g_displayLog.emplace_back(line); }

std::uint64_t NowMs() { return plat::Clock().SinceBoot() / plat::kTicksPerMillisecond; }

// An X server of the test's own: Xvfb picks a free display and names it. It
// keeps running when its last client leaves, as a session's display does: a
// server that resets then refuses or loses what the next client sends.
class PrivateXvfb {
public:
    explicit PrivateXvfb(std::vector<std::string> more = {})
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, p[1], 3);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(p[1]);
        if (rc != 0) {
            m_pid = -1;
            ::close(p[0]);
            return;
        }
        std::string number;
        char c;
        while (::read(p[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(p[0]);
        if (!number.empty()) m_display = ":" + number;
    }
    ~PrivateXvfb() { Stop(); }
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    bool Running() const { return m_pid > 0 && !m_display.empty(); }
    const std::string& Display() const { return m_display; }
    void Stop()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// A key pressed and let go on the display, as a person's keyboard gives it; true
// once the server has handled it. The server queues fake input and handles it
// after the request that sent it has been answered, so the press counts only
// once its release has reached the root window (the focus of a display with no
// window manager), which this connection watches.
bool PressKey(const std::string& display)
{
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    XSelectInput(d, DefaultRootWindow(d), KeyPressMask | KeyReleaseMask);
    const KeyCode key = XKeysymToKeycode(d, XStringToKeysym("Shift_L"));
    const bool sent = key != 0 && XTestFakeKeyEvent(d, key, True, 0) && XTestFakeKeyEvent(d, key, False, 0);
    XSync(d, False);
    bool handled = false;
    // Only a hang guard: the release comes at once but for a loaded machine.
    const std::uint64_t deadline = NowMs() + 30000;
    while (sent && !handled) {
        while (!handled && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            handled = event.type == KeyRelease;
        }
        const std::uint64_t now = NowMs();
        if (handled || now >= deadline) break;
        pollfd readable{ConnectionNumber(d), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(deadline - now));
    }
    XCloseDisplay(d);
    return handled;
}

DWORD LastInput()
{
    w::LASTINPUTINFO info;
    EXPECT_TRUE(w::GetLastInputInfo(&info));
    return info.dwTime;
}

// Input on the simulated desktop, as kplat's `window input` gives it.
void MoveThePointer()
{
    w::INPUT move;
    move.type = w::INPUT_MOUSE;
    move.mi.dx = 1;
    move.mi.dwFlags = w::MOUSEEVENTF_MOVE;
    ASSERT_EQ(w::SendInput(1, &move, sizeof move), 1u);
}

bool Later(DWORD a, DWORD b) { return static_cast<std::int32_t>(a - b) > 0; }

// Until the display's own last input is later than `tick`, asking its server
// again while its answers cannot tell; false only at a deadline that guards
// against a hang.
bool AwaitDisplayInputAfter(DWORD tick)
{
    const std::uint64_t deadline = NowMs() + 30000;
    for (;;) {
        std::uint64_t shown = 0;
        if (w::detail::DisplayLastInputTick(&shown) && Later(static_cast<DWORD>(shown), tick)) return true;
        if (NowMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Until the clock of both inputs is a few milliseconds past `tick`: input given
// then is later than it beyond what either side rounds away.
void AwaitClockPast(DWORD tick)
{
    while (!Later(static_cast<DWORD>(NowMs()), tick + 4)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class DisplayInputTest : public ::testing::Test {
protected:
    DisplayInputTest()
    {
        if (const char* display = std::getenv("DISPLAY")) m_oldDisplay = display;
        g_displayLog.clear();
        plat::SetPlatformLogSink(KeepDisplayLog);
    }
    ~DisplayInputTest() override
    {
        plat::SetPlatformLogSink(nullptr);
        if (m_oldDisplay.empty())
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", m_oldDisplay.c_str(), 1);
        w::testhooks::ResetDisplayInput();
    }
    void UseDisplay(const std::string& display)
    {
        if (display.empty())
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", display.c_str(), 1);
        w::testhooks::ResetDisplayInput();
    }
    std::size_t Said(const std::string& fragment) const
    {
        std::size_t n = 0;
        for (const std::string& line : g_displayLog) n += line.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }

    plat::testing::TempStateRoot root;
    std::string m_oldDisplay;
};

// The display's input counts: a key pressed there moves the last input to the
// time of the press, and only input moves it, however often and however slowly
// it is asked. Input on the simulated desktop after it is later still.
TEST_F(DisplayInputTest, AKeyOnTheDisplayIsTheLastInputUntilLaterInputOfEither)
{
    PrivateXvfb xvfb;
    if (!xvfb.Running()) GTEST_SKIP() << "Xvfb cannot be started";
    UseDisplay(xvfb.Display());
    const DWORD started = LastInput();
    EXPECT_NE(started, 0u) << "the display's own idle time gives a last input";
    // Asked over half a second, which also puts the press well past the
    // server's start: an input closer to the last one than an answer takes
    // cannot be told from it, and a loaded machine's answers take milliseconds.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(LastInput(), started);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const std::uint64_t before = NowMs();
    ASSERT_TRUE(PressKey(xvfb.Display()));
    const DWORD pressed = LastInput();
    EXPECT_TRUE(Later(pressed, started));
    // At the press: not before it (but for the milliseconds each side rounds
    // away), not after the answer.
    EXPECT_FALSE(Later(static_cast<DWORD>(before), pressed + 2)) << before << " " << pressed;
    EXPECT_FALSE(Later(pressed, static_cast<DWORD>(NowMs())));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(LastInput(), pressed);

    // Each input comes a few milliseconds after the one before (each side
    // rounds to whole milliseconds), so each is strictly the later one.
    AwaitClockPast(pressed);
    MoveThePointer();
    const DWORD moved = LastInput();
    EXPECT_TRUE(Later(moved, pressed)) << moved << " " << pressed;
    AwaitClockPast(moved);
    ASSERT_TRUE(PressKey(xvfb.Display()));
    // A press this soon after the last one is told from it once an answer comes
    // quicker than the time between them (a loaded server's may not).
    ASSERT_TRUE(AwaitDisplayInputAfter(pressed));
    const DWORD last = LastInput();
    EXPECT_TRUE(Later(last, moved)) << last << " " << moved;
    EXPECT_EQ(Said("display"), 0u);
}

// The tick the display's answers give, answer by answer: the latest moment the
// input can have come, moved only by an input that must be newer than it.
TEST(DisplayInputTick, MovesOnlyForAnInputNewerThanTheOneGivenBeyondTheRounding)
{
    constexpr std::uint64_t kNone = ~std::uint64_t{0}; // no tick given yet
    const struct {
        const char* name;
        std::uint64_t last, before, after, idle, expected;
    } cases[] = {
        {"the first answer gives the latest moment", kNone, 5000, 5003, 1000, 4003},
        {"the first answer, input before the boot", kNone, 500, 503, 1000, 0},
        {"the same input, a quick answer", 4003, 6000, 6000, 1997, 4003},
        {"the same input, a slow answer", 4003, 7000, 7400, 2997, 4003},
        {"within the rounding: the same input", 4003, 8000, 8000, 3995, 4003},
        {"just past the rounding: a new input", 4003, 8000, 8000, 3994, 4006},
        {"a new input, a slow answer", 4003, 9000, 9300, 10, 9290},
        {"an input older than the one given", 4003, 9000, 9000, 6000, 4003},
        {"none since the boot, asked again", 0, 500, 500, 600, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(w::detail::NextDisplayInputTick(c.last == kNone ? nullptr : &c.last, c.before, c.after, c.idle),
                  c.expected);
    }
}

// Without a display, or with one that cannot tell its idle time, the simulated
// desktop's input alone counts, and the log says so once.
TEST_F(DisplayInputTest, WithoutADisplaysIdleTimeTheDesktopsInputAloneCountsAndTheLogSaysSoOnce)
{
    PrivateXvfb plain({"-extension", "MIT-SCREEN-SAVER"});
    if (!plain.Running()) GTEST_SKIP() << "Xvfb cannot be started";
    struct Case {
        std::string display;
        std::string said;
    };
    DWORD last = 0; // the desktop has had no input yet
    for (const Case& c : {Case{"", "No display"}, Case{plain.Display(), "has no screen-saver extension"},
                          Case{":65000", "cannot be reached"}}) {
        SCOPED_TRACE(c.display);
        UseDisplay(c.display);
        g_displayLog.clear();
        EXPECT_EQ(LastInput(), last);
        MoveThePointer();
        last = LastInput();
        EXPECT_NE(last, 0u);
        if (c.display == plain.Display()) {
            ASSERT_TRUE(PressKey(c.display));
        }
        EXPECT_EQ(LastInput(), last);
        EXPECT_EQ(Said(c.said), 1u);
        EXPECT_EQ(g_displayLog.size(), 1u);
    }
}

// A display that goes away ends nothing but its part: the process goes on, with
// the simulated desktop's input, and says so once.
TEST_F(DisplayInputTest, ADisplayThatGoesAwayLeavesTheDesktopsInput)
{
    PrivateXvfb xvfb;
    if (!xvfb.Running()) GTEST_SKIP() << "Xvfb cannot be started";
    UseDisplay(xvfb.Display());
    const DWORD shown = LastInput();
    xvfb.Stop();
    MoveThePointer();
    const DWORD moved = LastInput();
    EXPECT_TRUE(Later(moved, shown));
    EXPECT_EQ(LastInput(), moved);
    EXPECT_EQ(Said("was lost"), 1u);
}

} // namespace
