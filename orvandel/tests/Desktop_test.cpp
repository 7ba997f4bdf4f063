// The objects over the simulated desktop: simapp started with posix_spawn, and
// windows added to the desktop's table that the default procedure answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/Input.h"
#include "orvandel/Menu.h"
#include "orvandel/Window.h"
#include "orvandel/tests/OrvandelTestWorld.h"
#include "platform/base/Cancel.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/window/Accessibility.h"
#include "platform/window/Input.h"
#include "platform/window/WindowList.h"

namespace {

using namespace orvandel_test;

// A clock that moves on by itself whenever the library starts a pause, so the
// 300 ms pauses take no time; `onPause`, when given, runs on the clock's thread
// at each pause before the clock moves on.
class CSteppingClock {
public:
    explicit CSteppingClock(std::function<void()> onPause = {}) : m_onPause(std::move(onPause))
    {
        plat::SetClock(&m_clock);
        m_thread = std::jthread([this](std::stop_token stop) {
            std::uint64_t seen = 0;
            while (!stop.stop_requested()) {
                if (!m_clock.AwaitWaitsStarted(seen + 1, std::chrono::milliseconds(50))) continue;
                seen = m_clock.WaitsStarted();
                if (m_onPause) m_onPause();
                m_clock.AdvanceSeconds(1);
            }
        });
    }
    ~CSteppingClock()
    {
        m_thread.request_stop();
        m_thread.join();
        plat::SetClock(nullptr);
    }

private:
    plat::ManualClock m_clock;
    std::function<void()> m_onPause;
    std::jthread m_thread;
};

class DesktopTest : public OrvandelTest {
protected:
    void SetUp() override
    {
        OrvandelTest::SetUp();
        m_session = Make<ILogonSession>(CLSID_LogonSession);
        ASSERT_TRUE(m_session);
    }
    void TearDown() override
    {
        m_session = nullptr;
        OrvandelTest::TearDown();
    }
    CComPtr<IOSProcess> ProcessOf(DWORD pid)
    {
        CComPtr<IOSProcess> p;
        EXPECT_EQ(m_session->FindProcessByPID(pid, p.Receive()), S_OK);
        return p;
    }
    CComPtr<IOSWindow> WindowOf(w::HWND handle)
    {
        CComPtr<IOSWindow> window;
        orvandel::COSWindow* impl = nullptr;
        EXPECT_EQ(orvandel::CreateLibraryObject(window, &impl), S_OK);
        if (impl) impl->SetHandle(handle);
        return window;
    }
    // A window of the table that no process serves.
    w::HWND Add(w::WindowRecord record)
    {
        if (record.processId == 0) record.processId = static_cast<DWORD>(::getpid());
        w::HWND handle = 0;
        EXPECT_EQ(w::AddWindow(record, &handle), ERROR_SUCCESS);
        return handle;
    }
    w::WindowRecord Record(w::HWND handle)
    {
        w::WindowRecord found;
        std::vector<w::WindowRecord> all;
        w::ReadWindowList(&all);
        for (const auto& r : all)
            if (r.handle == handle) found = r;
        return found;
    }
    w::HWND Child(w::HWND parent, const char16_t* cls, const char16_t* title, DWORD style = 0, int id = 0)
    {
        w::WindowRecord r;
        r.className = cls;
        r.title = title;
        r.parent = parent;
        r.style = w::WS_CHILD | w::WS_VISIBLE | style;
        r.controlId = id;
        return Add(r);
    }

    CComPtr<ILogonSession> m_session;
};

std::u16string Utf16(const std::string& s) { return plat::Utf8ToUtf16(s); }

// ---- processes ----------------------------------------------------------------

TEST_F(DesktopTest, ProcessesAreFoundByIdNameAndWindowTitle)
{
    SimApp editor("editor");
    ASSERT_NE(editor.Ready(), 0u);
    CComPtr<IOSProcess> process = ProcessOf(editor.Pid());
    ASSERT_TRUE(process);
    BSTR name, path;
    EXPECT_EQ(process->get_Name(&name), S_OK);
    EXPECT_EQ(name.Str(), u"simapp");
    EXPECT_EQ(process->get_FilePath(&path), S_OK);
    EXPECT_EQ(path.Str(), Utf16(KESTROVA_SIMAPP));
    VARIANT_BOOL flag = VARIANT_FALSE;
    EXPECT_EQ(process->get_Running(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);
    EXPECT_EQ(process->get_RunFromNetwork(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);

    auto pidsOf = [](IProcessCollection* c) {
        std::vector<ULONG> pids;
        ULONG n = 0;
        c->Count(&n);
        for (ULONG i = 0; i < n; ++i) {
            CComPtr<IOSProcess> p;
            c->Item(i, p.Receive());
            ULONG pid = 0;
            p->get_PID(&pid);
            pids.push_back(pid);
        }
        return pids;
    };
    const struct {
        const char16_t* expr;
        VARIANT flag;
        bool byTitle;
        bool found;
    } searches[] = {
        {u"SIMAPP", plat::MissingArgument(), false, true},
        {u"^sim", VARIANT::FromBool(true), false, true},
        {u"^Sim", VARIANT::FromBool(true), false, false},
        {u"untitled - editor", plat::MissingArgument(), true, true},
        {u"Editor$", VARIANT::FromBool(true), true, true},
        {u"Untitled", plat::MissingArgument(), true, false},
    };
    for (const auto& s : searches) {
        CComPtr<IProcessCollection> found;
        const HRESULT hr = s.byTitle ? m_session->FindProcessesByWindowTitle(BSTR(s.expr), s.flag, found.Receive())
                                     : m_session->FindProcessesByName(BSTR(s.expr), s.flag, found.Receive());
        ASSERT_EQ(hr, S_OK);
        const auto pids = pidsOf(found.Get());
        EXPECT_EQ(std::find(pids.begin(), pids.end(), editor.Pid()) != pids.end(), s.found)
            << plat::Utf16ToUtf8(s.expr);
    }

    // An id no process has.
    CComPtr<IOSProcess> none;
    EXPECT_EQ(m_session->FindProcessByPID(0x7FFFFFF0, none.Receive()), static_cast<HRESULT>(0x80070057));
    EXPECT_FALSE(none);
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(plat::GetErrorInfo(0, info.Receive()), S_OK);
    BSTR source;
    info->GetSource(&source);
    EXPECT_EQ(source.Str(), u"OpenProcess");

    // Name and path stay once the process has ended.
    ASSERT_EQ(process->Terminate(), S_OK);
    editor.Wait();
    EXPECT_EQ(process->get_Running(&flag), S_FALSE);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(process->get_Name(&name), S_OK);
    EXPECT_EQ(name.Str(), u"simapp");
}

TEST_F(DesktopTest, AnotherUsersProcessesAreNotOffered)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(plat::testing::RunAsUid(65534, "DesktopTest.DISABLED_AsNobodyRootsProcessesAreAbsent"), 0);
}

TEST_F(DesktopTest, DISABLED_AsNobodyRootsProcessesAreAbsent)
{
    // Process 1 is root's.
    CComPtr<IOSProcess> init;
    EXPECT_EQ(m_session->FindProcessByPID(1, init.Receive()), static_cast<HRESULT>(0x80070005));
    CComPtr<IProcessCollection> all;
    ASSERT_EQ(m_session->GetAllProcesses(all.Receive()), S_OK);
    ULONG n = 0;
    all->Count(&n);
    bool sawSelf = false;
    for (ULONG i = 0; i < n; ++i) {
        CComPtr<IOSProcess> p;
        all->Item(i, p.Receive());
        ULONG pid = 0;
        p->get_PID(&pid);
        EXPECT_NE(pid, 1u);
        sawSelf = sawSelf || pid == static_cast<ULONG>(::getpid());
    }
    EXPECT_TRUE(sawSelf);
}

struct TerminateCase {
    const char* name;
    const char* description;
    bool hang;
    bool endFirst;
    bool killed;
};

TEST_F(DesktopTest, TerminateClosesFirstAndEndsOnlyWhatStaysOpen)
{
    w::testhooks::SetHungTimeout(100);
    const TerminateCase cases[] = {
        {"closes", "window\tCloser\tCloser\texit\n", false, false, false},
        {"ignores", "window\tIgnorer\tIgnorer\tignore\n", false, false, true},
        {"asks", "window\tAsker\tAsker\task\n", false, false, true},
        {"hangs", "window\tHanger\tHanger\texit\nmenu\t&Debug->&Hang\t301\thang\n", true, false, true},
        {"has ended", "window\tEnded\tEnded\texit\n", false, true, false},
    };
    for (const TerminateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimApp app(Write("app.txt", c.description));
        const w::HWND main = app.Ready();
        ASSERT_NE(main, 0u);
        CComPtr<IOSProcess> process = ProcessOf(app.Pid());
        ASSERT_TRUE(process);
        if (c.hang) {
            // The command never returns; waited out past the hung time-out, the
            // application counts as hung.
            std::uintptr_t ignored = 0;
            EXPECT_EQ(w::SendMessageTimeoutW(main, w::WM_COMMAND, 301, 0, w::SMTO_NORMAL, 300, &ignored), 0);
        }
        if (c.endFirst) {
            w::PostMessageW(main, w::WM_CLOSE, 0, 0);
            EXPECT_EQ(app.Wait(), 0);
        }
        // One that closes gets a grace on the clock to end by itself; a
        // sanitizer's build on a loaded machine may take longer than that grace
        // of real time to exit. On the test's clock the grace passes only once
        // the process has ended (or the guard against a hang has), so what is
        // tested is that it is not killed, not how fast it exits.
        std::optional<CSteppingClock> grace;
        const int appEnd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(app.Pid()), 0));
        if (!c.killed && !c.endFirst) {
            ASSERT_GE(appEnd, 0);
            const auto guardEnd = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
            grace.emplace([appEnd, guardEnd] {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    guardEnd - std::chrono::steady_clock::now());
                pollfd ended{appEnd, POLLIN, 0};
                if (left.count() > 0) ::poll(&ended, 1, static_cast<int>(left.count()));
            });
        }
        EXPECT_EQ(process->Terminate(), S_OK);
        grace.reset();
        if (appEnd >= 0) ::close(appEnd);
        if (!c.endFirst) {
            const int code = app.Wait();
            EXPECT_EQ(app.Killed(), c.killed) << code;
            if (!c.killed) {
                EXPECT_EQ(code, 0);
            }
        }
        VARIANT_BOOL running = VARIANT_TRUE;
        EXPECT_EQ(process->get_Running(&running), S_FALSE);
    }
}

// A pid is reused only after the id space wrapped: in a private pid namespace of
// its own (its /proc mounted for it), the helper test sets the namespace's last
// id so the next process takes the id just freed. unshare (util-linux), as root or
// with user namespaces; started with posix_spawn like any helper test.
std::vector<std::string> PidNamespaceCommand()
{
    std::vector<std::string> command{"/usr/bin/unshare"};
    if (::geteuid() != 0) command.insert(command.end(), {"--user", "--map-root-user"});
    command.insert(command.end(), {"--pid", "--fork", "--mount-proc"});
    return command;
}

int RunInPidNamespace(std::vector<std::string> args)
{
    std::vector<std::string> command = PidNamespaceCommand();
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? plat::testing::WaitForTestProcess(pid) : -1;
}

TEST_F(DesktopTest, TerminateNeverActsOnAProcessThatReusedTheId)
{
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare (util-linux) is missing";
    if (RunInPidNamespace({"/bin/true"}) != 0) GTEST_SKIP() << "no private pid namespace here";
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(RunInPidNamespace({std::string(self, static_cast<std::size_t>(n)),
                                 "--gtest_filter=DesktopTest.DISABLED_InItsOwnPidNamespaceAReusedIdIsLeftAlone",
                                 "--gtest_also_run_disabled_tests"}),
              0);
}

TEST_F(DesktopTest, DISABLED_InItsOwnPidNamespaceAReusedIdIsLeftAlone)
{
    SimApp first("editor");
    ASSERT_NE(first.Ready(), 0u);
    const DWORD pid = first.Pid();
    CComPtr<IOSProcess> stale = ProcessOf(pid);
    ASSERT_TRUE(stale);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    first.Wait();
    {
        const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string last = std::to_string(pid - 1);
        ASSERT_EQ(::write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size())) << std::strerror(errno);
        ::close(fd);
    }
    SimApp second("editor");
    const w::HWND window = second.Ready();
    ASSERT_NE(window, 0u);
    ASSERT_EQ(second.Pid(), pid) << "the id was not reused";

    // The old object knows its process ended; the new one is neither closed nor killed.
    EXPECT_EQ(stale->Terminate(), S_OK);
    VARIANT_BOOL running = VARIANT_TRUE;
    EXPECT_EQ(stale->get_Running(&running), S_FALSE);
    EXPECT_EQ(running, VARIANT_FALSE);
    BSTR name;
    EXPECT_EQ(stale->get_Name(&name), static_cast<HRESULT>(0x80070057));
    EXPECT_TRUE(w::IsWindow(window));
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, WNOHANG), 0);
    CComPtr<IOSProcess> current = ProcessOf(pid);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->get_Running(&running), S_OK);
    EXPECT_EQ(running, VARIANT_TRUE);
}

// ---- dialogs ------------------------------------------------------------------

TEST_F(DesktopTest, DismissTriesTheTitleBarThenCancelThenTheDefaultButton)
{
    CSteppingClock clock;
    struct Button {
        const char16_t* text;
        bool isDefault;
    };
    const struct {
        const char* name;
        bool sysMenu;
        std::vector<Button> buttons;
        HRESULT expected;
        int clicked; // index of the button clicked, -1 none
    } cases[] = {
        {"title-bar close", true, {{u"OK", true}, {u"Cancel", false}}, S_OK, -1},
        {"Cancel", false, {{u"OK", true}, {u"Cancel", false}}, S_OK, 1},
        {"Close", false, {{u"Help", false}, {u"Close", false}}, S_OK, 1},
        {"default OK", false, {{u"Help", false}, {u"OK", true}}, S_OK, 1},
        {"none", false, {{u"Help", false}}, S_FALSE, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w::WindowRecord dialog;
        dialog.className = u"#32770";
        dialog.title = u"Question";
        dialog.style = w::WS_VISIBLE | w::WS_CAPTION | (c.sysMenu ? w::WS_SYSMENU : 0);
        const w::HWND d = Add(dialog);
        std::vector<w::HWND> buttons;
        int id = 1;
        for (const Button& b : c.buttons) {
            // An auto check box keeps a mark of its click.
            const w::HWND h = Child(d, u"Button", b.text, w::BS_AUTOCHECKBOX, id++);
            if (b.isDefault) {
                w::EditWindow(h, [](w::WindowRecord& r) { r.accState = w::STATE_SYSTEM_DEFAULT | w::STATE_SYSTEM_FOCUSABLE; });
            }
            buttons.push_back(h);
        }
        CComPtr<IOSWindow> window = WindowOf(d);
        EXPECT_EQ(window->Dismiss(), c.expected);
        if (c.sysMenu) {
            EXPECT_FALSE(w::IsWindow(d));
        }
        for (std::size_t i = 0; i < buttons.size(); ++i)
            EXPECT_EQ(Record(buttons[i]).checkState, static_cast<int>(i) == c.clicked ? 1u : 0u) << i;
        w::DestroyWindow(d);
    }
}

TEST_F(DesktopTest, DismissAllDialogsClosesTheProcessDialogsAndStops)
{
    CSteppingClock clock;
    SimApp editor("editor");
    const w::HWND main = editor.Ready();
    ASSERT_NE(main, 0u);
    CComPtr<IOSProcess> process = ProcessOf(editor.Pid());
    // File->Save As opens the dialog.
    CComPtr<IOSWindow> window = WindowOf(main);
    CComPtr<IOSMenuItem> saveAs;
    ASSERT_EQ(window->GetMenuItemByPath(BSTR(u"File->Save As..."), saveAs.Receive()), S_OK);
    ASSERT_EQ(saveAs->Select(VARIANT_TRUE), S_OK);
    ASSERT_NE(w::FindWindowW(u"#32770", u"Save As"), 0u);
    EXPECT_EQ(process->DismissAllDialogs(plat::MissingArgument(), plat::MissingArgument()), S_OK);
    // The title bar's close is posted: a round trip with the pump lets it be taken.
    for (int i = 0; i < 100 && w::FindWindowW(u"#32770", u"Save As") != 0; ++i) w::SendMessageW(main, w::WM_NULL, 0, 0);
    EXPECT_EQ(w::FindWindowW(u"#32770", u"Save As"), 0u);
    EXPECT_TRUE(w::IsWindow(main));
    // Nothing to dismiss: at once.
    EXPECT_EQ(process->DismissAllDialogs(VARIANT::FromBstr(BSTR(u"Dialog")), plat::MissingArgument()), S_OK);
}

// A dialog that its application opens again under a new handle each time it is
// dismissed: the passes end after 50 with S_OK, the 51st dialog left open.
TEST_F(DesktopTest, DismissAllDialogsGivesUpOnADialogThatKeepsComingBack)
{
    // Where the reopening stops when the passes do not (a loop for ever otherwise).
    constexpr int kReopenBound = 200;
    const auto open = [this] {
        w::WindowRecord dialog;
        dialog.className = u"#32770";
        dialog.title = u"Again";
        dialog.style = w::WS_VISIBLE | w::WS_CAPTION | w::WS_SYSMENU;
        return Add(dialog);
    };
    std::atomic<int> opened = 0;
    std::atomic<w::HWND> last = open();
    ++opened;
    // The library pauses after each dismissal: the dialog is back by the pause's end.
    CSteppingClock clock([&] {
        if (opened.load() >= kReopenBound || w::IsWindow(last.load())) return;
        last = open();
        ++opened;
    });
    CComPtr<IOSProcess> self = ProcessOf(static_cast<DWORD>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->DismissAllDialogs(plat::MissingArgument(), plat::MissingArgument()), S_OK);
    EXPECT_EQ(opened.load(), 51);
    EXPECT_EQ(w::FindWindowW(u"#32770", u"Again"), last.load());
}

// ---- controls -----------------------------------------------------------------

TEST_F(DesktopTest, SelectItemInComboListAndListView)
{
    CSteppingClock clock;
    w::WindowRecord form;
    form.className = u"#32770";
    form.title = u"Form";
    form.style = w::WS_VISIBLE | w::WS_CAPTION;
    const w::HWND f = Add(form);
    auto withItems = [&](const char16_t* cls, std::initializer_list<const char16_t*> texts, int id) {
        const w::HWND h = Child(f, cls, u"", 0, id);
        w::EditWindow(h, [&](w::WindowRecord& r) {
            for (const char16_t* t : texts) r.items.push_back({t, false, false});
        });
        return h;
    };
    const w::HWND combo = withItems(u"ComboBox", {u"Red", u"Green", u"Blue"}, 10);
    const w::HWND list = withItems(u"ListBox", {u"One", u"Two", u"Three"}, 11);
    const w::HWND view = withItems(u"SysListView32", {u"apple", u"Banana", u"APPLE"}, 12);
    const w::HWND label = Child(f, u"Static", u"Label");
    auto selected = [&](w::HWND h) {
        std::string marks;
        for (const auto& item : Record(h).items) marks += item.selected ? (item.focused ? 'F' : 'S') : '-';
        return marks;
    };
    const struct {
        const char* name;
        w::HWND window;
        VARIANT item;
        HRESULT hr;
        VARIANT_BOOL result;
        const char* marks;
    } cases[] = {
        {"combo by text", combo, VARIANT::FromBstr(BSTR(u"Gr")), S_OK, VARIANT_TRUE, "-S-"},
        {"combo by index", combo, VARIANT::FromI4(2), S_OK, VARIANT_TRUE, "--S"},
        {"combo, no such text", combo, VARIANT::FromBstr(BSTR(u"Pink")), S_FALSE, VARIANT_FALSE, "--S"},
        {"list by text", list, VARIANT::FromBstr(BSTR(u"Th")), S_OK, VARIANT_TRUE, "--S"},
        {"list, no such text", list, VARIANT::FromBstr(BSTR(u"Four")), S_FALSE, VARIANT_FALSE, "--S"},
        {"view by index", view, VARIANT::FromI4(1), S_OK, VARIANT_TRUE, "-F-"},
        {"view, index past the end", view, VARIANT::FromI4(5), S_FALSE, VARIANT_FALSE, "-F-"},
        {"view, Apple twice", view, VARIANT::FromBstr(BSTR(u"Apple")), S_OK, VARIANT_TRUE, "S?F"},
        {"static", label, VARIANT::FromI4(0), S_OK, VARIANT_FALSE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<IOSWindow> window = WindowOf(c.window);
        VARIANT_BOOL result = VARIANT_TRUE;
        EXPECT_EQ(window->SelectItem(c.item, &result), c.hr);
        EXPECT_EQ(result, c.result);
        std::string marks = selected(c.window);
        std::string expected = c.marks;
        // A list view keeps earlier selections; only what this call set is checked.
        if (expected == "S?F") {
            EXPECT_EQ(marks[0], 'S');
            EXPECT_EQ(marks[2], 'F');
        } else if (!expected.empty() && c.window != combo && c.window != list) {
            EXPECT_EQ(marks, expected);
        } else if (!expected.empty()) {
            EXPECT_EQ(marks.find_first_not_of('-'), expected.find('S'));
        }
    }
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(WindowOf(combo)->SelectItem(VARIANT::FromDispatch(nullptr), &result), DISP_E_TYPEMISMATCH);
}

TEST_F(DesktopTest, SetCheckedChangesOnlyWhatDiffersAndSendCharsTypes)
{
    w::WindowRecord form;
    form.className = u"#32770";
    form.title = u"Form";
    form.style = w::WS_VISIBLE | w::WS_CAPTION;
    const w::HWND f = Add(form);
    const w::HWND box = Child(f, u"Button", u"Remember", w::BS_AUTOCHECKBOX, 7);
    CComPtr<IOSWindow> check = WindowOf(box);
    VARIANT_BOOL result = VARIANT_FALSE;
    for (const auto& [want, state] : {std::pair{VARIANT_TRUE, 1u}, {VARIANT_TRUE, 1u}, {VARIANT_FALSE, 0u}}) {
        EXPECT_EQ(check->SetChecked(want, &result), S_OK);
        EXPECT_EQ(result, VARIANT_TRUE);
        EXPECT_EQ(Record(box).checkState, state);
    }
    BSTR cls;
    EXPECT_EQ(check->get_Class(&cls), S_OK);
    EXPECT_EQ(cls.Str(), u"Button");
    EXPECT_EQ(WindowOf(f)->get_Class(&cls), S_OK);
    EXPECT_EQ(cls.Str(), u"#32770");

    const w::HWND edit = Child(f, u"Edit", u"", 0, 8);
    CComPtr<IOSWindow> field = WindowOf(edit);
    EXPECT_EQ(field->SendChars(BSTR(u"ab")), S_OK);
    EXPECT_EQ(field->SendChars(BSTR(u"")), S_OK);
    EXPECT_EQ(Record(edit).title, u"ab");
    BSTR text;
    EXPECT_EQ(field->get_Text(&text), S_OK);
    EXPECT_EQ(text.Str(), u"ab");

    // A window that is gone.
    w::DestroyWindow(f);
    EXPECT_EQ(check->get_Class(&cls), S_OK); // read once, kept
    EXPECT_EQ(WindowOf(edit)->get_Class(&cls), static_cast<HRESULT>(0x80070578));
}

// ---- menus --------------------------------------------------------------------

TEST(MenuPath, SegmentsFollowTheEscapes)
{
    using Segments = std::vector<std::u16string>;
    const std::pair<const char16_t*, Segments> table[] = {
        {u"File->Exit", {u"File", u"Exit"}},
        {u"&File->E&xit", {u"File", u"Exit"}},
        {u"A\\->B", {u"A->B"}},
        {u"A-B->C", {u"A-B", u"C"}},
        {u"->X", {u"", u"X"}},
        {u"A->->B", {u"A", u"", u"B"}},
        {u"A\\\\", {u"A\\"}},
        {u"A-", {u"A"}},
        {u"A\\", {u"A"}},
        {u"", {}},
        {u"&", {}},
    };
    for (const auto& [path, segments] : table) EXPECT_EQ(orvandel::SplitMenuPath(path), segments) << plat::Utf16ToUtf8(path);
}

TEST_F(DesktopTest, MenusAreReadByTextPositionAndPath)
{
    SimApp editor("editor");
    const w::HWND main = editor.Ready();
    ASSERT_NE(main, 0u);
    CComPtr<IOSWindow> window = WindowOf(main);
    CComPtr<IOSMenuItem> file, exit1, exit2, item;
    ASSERT_EQ(window->GetMenuItemByPath(BSTR(u"File"), file.Receive()), S_OK);
    ULONG id = 0;
    file->get_ID(&id);
    EXPECT_EQ(id, 4294967295u);
    CComPtr<IOSMenu> fileMenu;
    ASSERT_EQ(file->GetMenu(fileMenu.Receive()), S_OK);
    ULONG count = 0;
    EXPECT_EQ(fileMenu->Count(&count), S_OK);
    EXPECT_EQ(count, 2u); // the separator is no item
    ASSERT_EQ(fileMenu->Item(1, item.Receive()), S_OK);
    BSTR text;
    LONG position = 0;
    item->get_Text(&text);
    item->get_Position(&position);
    EXPECT_EQ(text.Str(), u"Exit");
    EXPECT_EQ(position, 2);

    const struct {
        VARIANT criteria;
        HRESULT hr;
    } finds[] = {{VARIANT::FromBstr(BSTR(u"Exit")), S_OK},
                 {VARIANT::FromBstr(BSTR(u"exit")), S_FALSE},
                 {VARIANT::FromI4(2), S_OK},
                 {VARIANT::FromI4(1), S_FALSE}};
    for (const auto& f : finds) EXPECT_EQ(fileMenu->FindMenuItem(f.criteria, item.Receive()), f.hr);

    ASSERT_EQ(window->GetMenuItemByPath(BSTR(u"File->Exit"), exit1.Receive()), S_OK);
    ASSERT_EQ(window->GetMenuItemByPath(BSTR(u"&File->E&xit"), exit2.Receive()), S_OK);
    ULONG id1 = 0, id2 = 0;
    exit1->get_ID(&id1);
    exit2->get_ID(&id2);
    EXPECT_EQ(id1, 102u);
    EXPECT_EQ(id2, 102u);
    EXPECT_EQ(window->GetMenuItemByPath(BSTR(u"File->Nothing"), item.Receive()), S_FALSE);
    EXPECT_EQ(window->GetMenuItemByPath(BSTR(u""), item.Receive()), E_INVALIDARG);
    VARIANT_BOOL checked = VARIANT_TRUE;
    EXPECT_EQ(exit1->get_Checked(&checked), S_OK);
    EXPECT_EQ(checked, VARIANT_FALSE);

    // A window without a menu bar, and one whose items hold the path's own characters.
    w::WindowRecord plain;
    plain.className = u"Plain";
    plain.title = u"Plain";
    plain.style = w::WS_VISIBLE;
    EXPECT_EQ(WindowOf(Add(plain))->GetMenuItemByPath(BSTR(u"File"), item.Receive()), S_FALSE);
    w::WindowRecord odd = plain;
    w::MenuItem top;
    top.text = u"A->B";
    top.items.push_back({7, u"A-B", false, true, 0, {}});
    top.items.push_back({0, u"", true, false, 0, {}});
    top.items.push_back({8, u"C", false, false, 0, {}});
    odd.menuItems.push_back(top);
    CComPtr<IOSWindow> oddWindow = WindowOf(Add(odd));
    ASSERT_EQ(oddWindow->GetMenuItemByPath(BSTR(u"A\\->B->A-B"), item.Receive()), S_OK);
    item->get_ID(&id);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(item->get_Checked(&checked), S_OK);
    EXPECT_EQ(checked, VARIANT_TRUE);
    EXPECT_EQ(oddWindow->GetMenuItemByPath(BSTR(u"A->B->C"), item.Receive()), S_FALSE);
}

TEST_F(DesktopTest, SelectWithoutWaitReturnsBeforeTheApplicationReactsAndWithWaitAfter)
{
    SimApp app(Write("app.txt", "window\tMenus\tMenus\texit\n"
                                "edit\t15\t0\t0\t100\t100\n"
                                "menu\t&File->Save &As...\t101\tsaveas\n"
                                "menu\t&Debug->&Hang\t301\thang\n"));
    const w::HWND main = app.Ready();
    ASSERT_NE(main, 0u);
    CComPtr<IOSWindow> window = WindowOf(main);
    CComPtr<IOSMenuItem> saveAs, hang;
    ASSERT_EQ(window->GetMenuItemByPath(BSTR(u"File->Save As..."), saveAs.Receive()), S_OK);
    ASSERT_EQ(saveAs->Select(VARIANT_TRUE), S_OK);
    EXPECT_NE(w::FindWindowW(u"#32770", u"Save As"), 0u);
    // The hang never ends: a posted selection returns all the same.
    ASSERT_EQ(window->GetMenuItemByPath(BSTR(u"Debug->Hang"), hang.Receive()), S_OK);
    EXPECT_EQ(hang->Select(VARIANT_FALSE), S_OK);
}

TEST_F(DesktopTest, BlockingCallsEndAtTheCallersCancel)
{
    SimApp app(Write("app.txt", "window\tMenus\tMenus\texit\n"
                                "menu\t&File->Save &As...\t101\tsaveas\n"
                                "menu\t&Debug->&Hang\t301\thang\n"));
    const w::HWND main = app.Ready();
    ASSERT_NE(main, 0u);
    CComPtr<IOSMenuItem> saveAs;
    ASSERT_EQ(WindowOf(main)->GetMenuItemByPath(BSTR(u"File->Save As..."), saveAs.Receive()), S_OK);
    std::uintptr_t ignored = 0;
    EXPECT_EQ(w::SendMessageTimeoutW(main, w::WM_COMMAND, 301, 0, w::SMTO_NORMAL, 100, &ignored), 0);

    // A stopped script: the thread's cancel is signalled.
    const int cancel = ::eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    {
        const plat::CCancelScope scope(cancel);
        // The hung application never answers; the wait for it ends all the same.
        EXPECT_EQ(saveAs->Select(VARIANT_TRUE), S_OK);
        EXPECT_EQ(m_session->Sleep(600000), static_cast<HRESULT>(0x800704C7));
    }
    ::close(cancel);
}

// ---- mouse and keyboard -------------------------------------------------------

TEST(Mouse, CoordinatesAreNormalisedToTheDesktop)
{
    const w::RECT desktop{0, 0, 1920, 1080};
    const struct {
        LONG x, y, dx, dy;
    } cases[] = {{960, 540, 32767, 32767}, {0, 0, 0, 0}, {1920, 1080, 65535, 65535}, {-10, 2160, -341, 131070}};
    for (const auto& c : cases) {
        LONG dx = 0, dy = 0;
        ASSERT_EQ(orvandel::NormalizeToDesktop(desktop, c.x, c.y, &dx, &dy), S_OK);
        EXPECT_EQ(dx, c.dx);
        EXPECT_EQ(dy, c.dy);
    }
    LONG dx = 0, dy = 0;
    EXPECT_EQ(orvandel::NormalizeToDesktop(w::RECT{0, 0, 0, 1080}, 1, 1, &dx, &dy), E_FAIL);
    EXPECT_EQ(orvandel::NormalizeToDesktop(w::RECT{5, 5, 5, 5}, 1, 1, &dx, &dy), E_FAIL);
}

TEST_F(DesktopTest, TheMouseMovesRelativeToAWindowAndRefusesOtherArguments)
{
    w::WindowRecord target;
    target.className = u"Target";
    target.title = u"Target";
    target.style = w::WS_VISIBLE;
    target.rect = {100, 200, 300, 400};
    CComPtr<IOSWindow> window = WindowOf(Add(target));
    CComPtr<IMouse> mouse;
    ASSERT_EQ(m_session->GetMouse(mouse.Receive()), S_OK);
    CComPtr<IMouse> another;
    ASSERT_EQ(m_session->GetMouse(another.Receive()), S_OK);
    EXPECT_NE(mouse.Get(), another.Get());
    ASSERT_EQ(mouse->SetMousePosition(10, 20, VARIANT::FromDispatch(CComPtr<IUnknown>(window.Get()))), S_OK);
    w::POINT point;
    ASSERT_TRUE(w::GetCursorPos(&point));
    EXPECT_EQ(point.x, 110);
    EXPECT_EQ(point.y, 220);
    CComPtr<IOSWindow> desktop;
    ASSERT_EQ(m_session->get_DesktopWindow(desktop.Receive()), S_OK);
    ASSERT_EQ(mouse->SetMousePosition(0, 0, VARIANT::FromDispatch(CComPtr<IUnknown>(desktop.Get()))), S_OK);
    ASSERT_TRUE(w::GetCursorPos(&point));
    EXPECT_EQ(point.x, 0);
    EXPECT_EQ(point.y, 0);

    CComPtr<IOSProcess> self = ProcessOf(static_cast<DWORD>(::getpid()));
    EXPECT_EQ(mouse->SetMousePosition(0, 0, VARIANT::FromDispatch(CComPtr<IUnknown>(self.Get()))), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(mouse->SetMousePosition(0, 0, VARIANT::FromI4(3)), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(mouse->SetMousePosition(0, 0, VARIANT::FromDispatch(nullptr)), E_POINTER);
    EXPECT_EQ(mouse->LeftButtonDown(), S_OK);
    EXPECT_EQ(mouse->LeftButtonUp(), S_OK);
}

TEST(Keyboard, TextIsEscapedSoTheShellTypesItAsItIs)
{
    EXPECT_EQ(orvandel::CKeyboard::EscapeForSendKeys(u"50% (a+b)"), u"50{%} {(}a{+}b{)}");
    EXPECT_EQ(orvandel::CKeyboard::EscapeForSendKeys(u"[^{}~]"), u"{[}{^}{{}{}}{~}{]}");
    EXPECT_EQ(orvandel::CKeyboard::EscapeForSendKeys(u""), u"");
    std::vector<w::KeyStroke> strokes;
    std::size_t at = 0;
    EXPECT_EQ(w::ParseSendKeys(orvandel::CKeyboard::EscapeForSendKeys(u"50% (a+b)~"), &strokes, &at), 0u);
    EXPECT_EQ(strokes.size(), 10u);
}

// Counts the keyboard's shell objects: each made through the real activation,
// or refused with a set failure.
struct ShellCount {
    static inline std::atomic<int> made = 0;
    static inline std::atomic<HRESULT> failure = S_OK;
    static HRESULT Activate(REFIID iid, void** object)
    {
        ++made;
        if (const HRESULT hr = failure.load(); FAILED(hr)) {
            *object = nullptr;
            return hr;
        }
        return plat::CoCreateInstance(CLSID_WshShell, nullptr, orvandel::kActivationContext, iid, object);
    }
};

TEST_F(DesktopTest, AKeyboardMakesItsShellOnceAndAgainOnlyAfterAFailure)
{
    ShellCount::made = 0;
    ShellCount::failure = S_OK;
    orvandel::SetShellActivationForTesting(&ShellCount::Activate);
    struct Restore {
        ~Restore() { orvandel::SetShellActivationForTesting(nullptr); }
    } restore;
    CComPtr<IKeyboard> keyboard;
    ASSERT_EQ(m_session->GetKeyboard(keyboard.Receive()), S_OK);
    EXPECT_EQ(ShellCount::made.load(), 0); // not before the first use
    EXPECT_EQ(keyboard->SendKeys(BSTR(u"a"), plat::MissingArgument()), S_OK);
    EXPECT_EQ(keyboard->SendText(BSTR(u"b+c"), plat::MissingArgument()), S_OK);
    EXPECT_EQ(keyboard->SendKeys(BSTR(u"~"), VARIANT::FromBool(true)), S_OK);
    EXPECT_EQ(ShellCount::made.load(), 1);

    // Another keyboard (the session makes a new one each call) has its own.
    CComPtr<IKeyboard> another;
    ASSERT_EQ(m_session->GetKeyboard(another.Receive()), S_OK);
    EXPECT_EQ(another->SendText(BSTR(u"d"), plat::MissingArgument()), S_OK);
    EXPECT_EQ(ShellCount::made.load(), 2);

    // A failed activation is reported and keeps nothing: the next call tries again.
    CComPtr<IKeyboard> third;
    ASSERT_EQ(m_session->GetKeyboard(third.Receive()), S_OK);
    ShellCount::failure = REGDB_E_CLASSNOTREG;
    EXPECT_EQ(third->SendKeys(BSTR(u"e"), plat::MissingArgument()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(third->SendText(BSTR(u"e"), plat::MissingArgument()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(ShellCount::made.load(), 4);
    ShellCount::failure = S_OK;
    EXPECT_EQ(third->SendKeys(BSTR(u"e"), plat::MissingArgument()), S_OK);
    EXPECT_EQ(third->SendKeys(BSTR(u"f"), plat::MissingArgument()), S_OK);
    EXPECT_EQ(ShellCount::made.load(), 5);
    EXPECT_EQ(keyboard->SendKeys(BSTR(u"g"), plat::MissingArgument()), S_OK);
    EXPECT_EQ(ShellCount::made.load(), 5);
}

TEST_F(DesktopTest, SessionHelpers)
{
    BSTR a, b;
    ASSERT_EQ(m_session->CreateGUID(&a), S_OK);
    ASSERT_EQ(m_session->CreateGUID(&b), S_OK);
    EXPECT_EQ(a.Length(), 36u);
    EXPECT_NE(a, b);
    EXPECT_NE(a.Str().front(), u'{');
    VARIANT missing;
    ASSERT_EQ(m_session->get_Missing(&missing), S_OK);
    EXPECT_TRUE(plat::IsMissingArgument(missing));
    EXPECT_EQ(m_session->Sleep(0), S_OK);
    CComPtr<IKeyboard> keyboard;
    EXPECT_EQ(m_session->GetKeyboard(keyboard.Receive()), S_OK);
}

} // namespace
