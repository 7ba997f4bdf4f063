// The display-power hook across processes: a fresh state root with two
// sessions; helper processes (this program started again) pump messages in
// them, load the library as the session agent does, or only take messages and
// so load it when its hook asks them to.
#include "tembrixo/Tembrixo.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/Hooks.h"
#include "platform/window/Messages.h"

namespace {

namespace w = plat::window;

constexpr DWORD kSessionA = 11;
constexpr DWORD kSessionB = 12;
constexpr char16_t kDisplayPowerName[] = u"UWM_DISPLAY_POWER_MSG-71A731B6-9D0F-4d47-988B-973B62FB76DA";

// What the tests post to an agent helper; it answers each on its channel.
constexpr UINT kInit = w::WM_USER + 1;   // wParam 1: the group-writable copy; lParam: target (0: its window)
constexpr UINT kTerm = w::WM_USER + 2;
constexpr UINT kUnhook = w::WM_USER + 3; // removes its hook, keeps the target
constexpr UINT kMarker = w::WM_USER + 9; // goes behind whatever was posted before it

enum class Kind : std::uint32_t { Ready, Result, Got };

struct Report {
    Kind kind = Kind::Ready;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    // Got: whether the library is loaded in the helper, and how many hook
    // modules it has logged as refused.
    std::uint32_t loaded = 0;
    std::uint32_t refusals = 0;
};

constexpr int kChannel = 3;

std::string LibraryCopy(bool unsafe)
{
    return std::string(std::getenv("KESTROVA_ROOT")) + (unsafe ? "/unsafe" : "/lib") + "/libTembrixo.so";
}

bool LibraryLoaded()
{
    int found = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libTembrixo.so") != nullptr)
                *static_cast<int*>(data) = 1;
            return 0;
        },
        &found);
    return found != 0;
}

std::atomic<std::uint32_t> g_refusals{0};

void Send(const Report& r)
{
    if (::write(kChannel, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::_Exit(7);
}

// --- helpers, run in processes of their own -------------------------------------

w::LRESULT PumpProc(w::HWND window, UINT message, w::WPARAM wParam, w::LPARAM lParam)
{
    switch (message) {
    case w::WM_CLOSE: w::DestroyWindow(window); return 0;
    case w::WM_DESTROY: w::PostQuitMessage(0); return 0;
    default:
        Send({Kind::Got, message, wParam, static_cast<std::int64_t>(lParam), LibraryLoaded(), g_refusals.load()});
        return 0;
    }
}

using InitFn = HRESULT (*)(w::HWND);
using TermFn = HRESULT (*)();
InitFn g_init = nullptr;
TermFn g_term = nullptr;

// Loads a copy of the library as the session agent links it.
bool LoadLibrary(bool unsafe)
{
    if (g_init != nullptr) return true;
    void* library = ::dlopen(LibraryCopy(unsafe).c_str(), RTLD_NOW);
    if (library == nullptr) return false;
    g_init = reinterpret_cast<InitFn>(::dlsym(library, "_Z12InitMonitorsm"));
    g_term = reinterpret_cast<TermFn>(::dlsym(library, "_Z12TermMonitorsv"));
    return g_init != nullptr && g_term != nullptr;
}

w::LRESULT AgentProc(w::HWND window, UINT message, w::WPARAM wParam, w::LPARAM lParam)
{
    Report r{Kind::Result, message};
    switch (message) {
    case w::WM_CLOSE: w::DestroyWindow(window); return 0;
    case w::WM_DESTROY: w::PostQuitMessage(0); return 0;
    case kInit:
        r.lParam = LoadLibrary(wParam == 1) ? g_init(lParam != 0 ? static_cast<w::HWND>(lParam) : window) : -1;
        break;
    case kTerm: r.lParam = LoadLibrary(false) ? g_term() : -1; break;
    case kUnhook: {
        std::vector<w::detail::HookRecord> hooks;
        r.lParam = -1;
        if (w::detail::ReadHookTable(&hooks) == ERROR_SUCCESS) {
            for (const auto& h : hooks)
                if (h.processId == static_cast<DWORD>(::getpid()))
                    r.lParam = w::UnhookWindowsHookEx(h.handle) ? 0 : static_cast<std::int64_t>(plat::GetLastError());
        }
        break;
    }
    default: r = {Kind::Got, message, wParam, static_cast<std::int64_t>(lParam)}; break;
    }
    Send(r);
    return 0;
}

void RunHelper(const char16_t* className, w::WNDPROC proc)
{
    plat::SetPlatformLogSink([](plat::PlatformLogLevel, std::string_view line) {
        if (line.find("hook module") != std::string_view::npos) ++g_refusals;
    });
    w::WNDCLASSEXW wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className;
    if (w::RegisterClassExW(&wc) == 0) std::_Exit(5);
    const w::HWND window = w::CreateWindowExW(0, className, u"helper", w::WS_VISIBLE, 0, 0, 10, 10, 0, 0);
    if (window == 0) std::_Exit(6);
    w::MSG msg;
    w::PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE); // listens from here on
    Send({Kind::Ready, 0, window});
    int rc;
    while ((rc = w::GetMessageW(&msg, 0, 0, 0)) > 0) w::DispatchMessageW(&msg);
    std::_Exit(rc == 0 ? 0 : 9);
}

TEST(TembrixoHelper, DISABLED_Pump) { RunHelper(u"HelperPump", PumpProc); }
TEST(TembrixoHelper, DISABLED_Agent) { RunHelper(u"HelperAgent", AgentProc); }

// --- the test's side ---------------------------------------------------------------

class Helper {
public:
    Helper(const char* test, DWORD session) : m_session(session)
    {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
        m_pid = plat::testing::StartTestInOtherProcess(std::string("TembrixoHelper.DISABLED_") + test,
                                                       std::string(w::kSessionVariable) + "=" + std::to_string(session),
                                                       channel[1]);
        ::close(channel[1]);
        m_channel = channel[0];
        const Report ready = Next();
        if (ready.kind == Kind::Ready) m_window = static_cast<w::HWND>(ready.wParam);
    }
    ~Helper()
    {
        if (m_pid > 0) {
            Post(w::WM_CLOSE);
            EXPECT_EQ(plat::testing::WaitForTestProcess(m_pid), 0);
        }
        if (m_channel >= 0) ::close(m_channel);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    w::HWND Window() const { return m_window; }

    void Post(UINT message, w::WPARAM wParam = 0, w::LPARAM lParam = 0)
    {
        ASSERT_EQ(w::UseSessionDesktop(m_session), ERROR_SUCCESS);
        ASSERT_TRUE(w::PostMessageW(m_window, message, wParam, lParam)) << plat::GetLastError();
    }

    // The next report; a helper that stays quiet until the hang guard has failed.
    Report Next()
    {
        Report r{};
        r.kind = static_cast<Kind>(99);
        pollfd p{m_channel, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(plat::testing::kHangGuard.count())) == 1 &&
            ::read(m_channel, &r, sizeof r) == static_cast<ssize_t>(sizeof r))
            return r;
        ADD_FAILURE() << "the helper gave no report";
        return r;
    }

    // Posts a command and gives its result.
    std::int64_t Call(UINT command, w::WPARAM wParam = 0, w::LPARAM lParam = 0)
    {
        Post(command, wParam, lParam);
        const Report r = Next();
        EXPECT_EQ(r.kind, Kind::Result);
        EXPECT_EQ(r.message, command);
        return r.lParam;
    }

    // The message the helper got next.
    Report Got()
    {
        const Report r = Next();
        EXPECT_EQ(r.kind, Kind::Got);
        return r;
    }

    // Posts a marker and expects it to be the helper's next message: nothing
    // was posted to it before.
    void ExpectNothingBefore()
    {
        Post(kMarker);
        EXPECT_EQ(Got().message, kMarker);
    }

    void Kill()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    DWORD m_session;
    pid_t m_pid = -1;
    int m_channel = -1;
    w::HWND m_window = 0;
};

class TembrixoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(plat::sec::EnsureSessionFolder(kSessionA, ::geteuid()), ERROR_SUCCESS);
        ASSERT_EQ(plat::sec::EnsureSessionFolder(kSessionB, ::geteuid()), ERROR_SUCCESS);
        // A copy in a folder of the test's own, so the build folder's modes do
        // not decide what a helper may load, and a copy that its group may change.
        Copy(m_root.Path() + "/lib", 0755);
        Copy(m_root.Path() + "/unsafe", 0775);
    }
    void TearDown() override { w::testhooks::ForgetSessionDesktop(); }

    static void Copy(const std::string& folder, mode_t mode)
    {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string copy = folder + "/libTembrixo.so";
        std::filesystem::copy_file(TEMBRIXO_LIBRARY, copy);
        ASSERT_EQ(::chmod(copy.c_str(), mode), 0);
    }

    static UINT DisplayPowerMessage(DWORD session)
    {
        EXPECT_EQ(w::UseSessionDesktop(session), ERROR_SUCCESS);
        return w::RegisterWindowMessageW(kDisplayPowerName);
    }

    plat::testing::TempStateRoot m_root;
};

TEST_F(TembrixoTest, DisplayPowerCommandsReachTheTargetAndNothingElseDoes)
{
    Helper agent("Agent", kSessionA);
    Helper pump("Pump", kSessionA);
    ASSERT_EQ(agent.Call(kInit), S_OK);
    // Another process of the session gets the id the library registered.
    const UINT registered = DisplayPowerMessage(kSessionA);
    ASSERT_GE(registered, 0xC000u);

    struct Case {
        w::WPARAM wParam;
        w::LPARAM lParam;
        bool forwarded;
    };
    const Case cases[] = {
        {w::SC_MONITORPOWER, 2, true}, {0xF172, 1, true}, {w::SC_MONITORPOWER, -1, true},
        {w::SC_CLOSE, 0, false},       {0xF180, 2, false},
    };
    for (const Case& c : cases) {
        pump.Post(w::WM_SYSCOMMAND, c.wParam, c.lParam);
        const Report got = pump.Got();
        EXPECT_EQ(got.message, w::WM_SYSCOMMAND);
        EXPECT_EQ(got.wParam, c.wParam);
        EXPECT_TRUE(got.loaded);
    }
    for (const Case& c : cases) {
        if (!c.forwarded) continue;
        SCOPED_TRACE(c.wParam);
        const Report got = agent.Got();
        EXPECT_EQ(got.message, registered);
        EXPECT_EQ(got.wParam, c.wParam);
        EXPECT_EQ(got.lParam, c.lParam);
    }
    agent.ExpectNothingBefore();

    // A command the agent's own window takes comes back to it: the library's
    // post finds the queue its host pumps.
    agent.Post(w::WM_SYSCOMMAND, w::SC_MONITORPOWER, 2);
    EXPECT_EQ(agent.Got().message, w::WM_SYSCOMMAND);
    const Report own = agent.Got();
    EXPECT_EQ(own.message, registered);
    EXPECT_EQ(own.lParam, 2);

    // Without a target the command is only delivered.
    ASSERT_EQ(agent.Call(kTerm), S_OK);
    pump.Post(w::WM_SYSCOMMAND, w::SC_MONITORPOWER, 2);
    EXPECT_EQ(pump.Got().message, w::WM_SYSCOMMAND);
    agent.ExpectNothingBefore();
}

TEST_F(TembrixoTest, EachSessionHasOneLiveTarget)
{
    Helper first("Agent", kSessionA);
    Helper second("Agent", kSessionA);
    Helper other("Agent", kSessionB);
    EXPECT_EQ(first.Call(kInit), S_OK);
    EXPECT_EQ(second.Call(kInit), TEMBRIXO_E_TARGET_SET);
    EXPECT_EQ(other.Call(kInit), S_OK);
    // The first target stays.
    Helper pump("Pump", kSessionA);
    pump.Post(w::WM_SYSCOMMAND, w::SC_MONITORPOWER, 2);
    pump.Got();
    EXPECT_EQ(first.Got().message, DisplayPowerMessage(kSessionA));
    second.ExpectNothingBefore();
    other.ExpectNothingBefore();
}

TEST_F(TembrixoTest, AKilledAgentsTargetIsTakenOver)
{
    auto crashed = std::make_unique<Helper>("Agent", kSessionA);
    ASSERT_EQ(crashed->Call(kInit), S_OK);
    crashed->Kill();
    crashed.reset();
    Helper restarted("Agent", kSessionA);
    EXPECT_EQ(restarted.Call(kInit), S_OK);
    Helper pump("Pump", kSessionA);
    pump.Post(w::WM_SYSCOMMAND, w::SC_MONITORPOWER, 1);
    pump.Got();
    const Report got = restarted.Got();
    EXPECT_EQ(got.message, DisplayPowerMessage(kSessionA));
    EXPECT_EQ(got.lParam, 1);
}

TEST_F(TembrixoTest, TermMonitorsClearsTheTargetInAProcessWithoutAHook)
{
    Helper first("Agent", kSessionA);
    Helper second("Agent", kSessionA);
    ASSERT_EQ(first.Call(kInit), S_OK);
    EXPECT_EQ(second.Call(kTerm), S_OK);
    EXPECT_EQ(second.Call(kInit), S_OK);
    EXPECT_EQ(first.Call(kInit), TEMBRIXO_E_TARGET_SET);
}

TEST_F(TembrixoTest, ADamagedSectionHoldsNoTargetAndIsWrittenAfresh)
{
    for (const char* damaged : {"junk", "KQTB and then some bytes that are no section"}) {
        SCOPED_TRACE(damaged);
        std::ofstream(m_root.Path() + "/sessions/11/Tembrixo.TEMBRIX", std::ios::trunc) << damaged;
        Helper first("Agent", kSessionA);
        Helper second("Agent", kSessionA);
        EXPECT_EQ(first.Call(kInit), S_OK);
        EXPECT_EQ(second.Call(kInit), TEMBRIXO_E_TARGET_SET);
        EXPECT_EQ(first.Call(kTerm), S_OK);
    }
}

TEST_F(TembrixoTest, AnUnhookedModuleGoesAtTheNextMessage)
{
    Helper agent("Agent", kSessionA);
    Helper pump("Pump", kSessionA);
    ASSERT_EQ(agent.Call(kInit), S_OK);
    pump.Post(w::WM_SYSCOMMAND, w::SC_MONITORPOWER, 2);
    EXPECT_TRUE(pump.Got().loaded);
    EXPECT_EQ(agent.Got().message, DisplayPowerMessage(kSessionA));
    // The target stays set; only the hook goes.
    ASSERT_EQ(agent.Call(kUnhook), 0);
    pump.Post(w::WM_SYSCOMMAND, w::SC_MONITORPOWER, 2);
    EXPECT_FALSE(pump.Got().loaded);
    agent.ExpectNothingBefore();
}

TEST_F(TembrixoTest, AGroupWritableCopyIsNotLoaded)
{
    Helper agent("Agent", kSessionA);
    Helper pump("Pump", kSessionA);
    ASSERT_EQ(agent.Call(kInit, 1), S_OK);
    for (w::LPARAM state : {2, 1}) {
        pump.Post(w::WM_SYSCOMMAND, w::SC_MONITORPOWER, state);
        const Report got = pump.Got();
        EXPECT_EQ(got.lParam, state);
        EXPECT_FALSE(got.loaded);
        EXPECT_EQ(got.refusals, 1u); // logged once
    }
    agent.ExpectNothingBefore();
}

TEST_F(TembrixoTest, RegisteredMessagesAreKeptPerSession)
{
    // Session B's table gets another name first, so the ids differ.
    ASSERT_EQ(w::UseSessionDesktop(kSessionB), ERROR_SUCCESS);
    const UINT first = w::RegisterWindowMessageW(u"Another message");
    Helper other("Agent", kSessionB);
    EXPECT_EQ(other.Call(kInit), S_OK);
    EXPECT_EQ(DisplayPowerMessage(kSessionB), first + 1);
    Helper agent("Agent", kSessionA);
    ASSERT_EQ(agent.Call(kInit), S_OK);
    EXPECT_EQ(DisplayPowerMessage(kSessionA), first);
}

// The names a shared library's dynamic symbol table defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    Elf64_Ehdr header;
    if (image.size() < sizeof header) return names;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > image.size())
        return names;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_DYNSYM || s.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        for (std::uint64_t at = s.sh_offset; at + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + at, sizeof sym);
            const int binding = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
                continue;
            names.insert(std::string(image.c_str() + strings.sh_offset + sym.st_name));
        }
    }
    return names;
}

TEST(TembrixoLibrary, ExportsTheTwoFunctionsAndNothingElse)
{
    EXPECT_EQ(DefinedDynamicSymbols(TEMBRIXO_LIBRARY),
              (std::set<std::string>{"_Z12InitMonitorsm", "_Z12TermMonitorsv"}));
}

} // namespace
