// Registered messages and the hook chain inside one process: the test program
// is the hooked module (a pump finds the loaded program by its path).
#include "platform/window/Hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

namespace w = plat::window;

std::mutex g_logMutex;
std::vector<std::string> g_log;

void KeepLine(plat::PlatformLogLevel, std::string_view line)
{
    std::lock_guard lock(g_logMutex);
    g_log.emplace_back(line);
}

std::vector<std::string> Logged()
{
    std::lock_guard lock(g_logMutex);
    return g_log;
}

// The test module, loaded as the program that sets the hooks loads it.
struct TestModule {
    w::HOOKPROC a = nullptr;
    w::HOOKPROC b = nullptr;
    w::HINSTANCE instance = nullptr;
    std::vector<std::string>* calls = nullptr;
};

w::HINSTANCE ModuleOf(w::HOOKPROC proc)
{
    Dl_info info{};
    return ::dladdr(reinterpret_cast<const void*>(proc), &info) != 0 ? info.dli_fbase : nullptr;
}

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(plat::sec::EnsureSessionFolder(5, ::geteuid()), ERROR_SUCCESS);
        ASSERT_EQ(w::UseSessionDesktop(5), ERROR_SUCCESS);
        {
            std::lock_guard lock(g_logMutex);
            g_log.clear();
        }
        plat::SetPlatformLogSink(KeepLine);
        // A copy in a folder of the test's own, so the build folder's modes do
        // not decide whether a pump may load it.
        const std::string copy = m_root.Path() + "/TestHooks.so";
        std::filesystem::copy_file(KESTROVA_TEST_HOOKS, copy);
        m_handle = ::dlopen(copy.c_str(), RTLD_NOW);
        ASSERT_NE(m_handle, nullptr) << ::dlerror();
        m_module.a = reinterpret_cast<w::HOOKPROC>(::dlsym(m_handle, "TestHookA"));
        m_module.b = reinterpret_cast<w::HOOKPROC>(::dlsym(m_handle, "TestHookB"));
        m_module.calls = reinterpret_cast<std::vector<std::string>* (*)()>(::dlsym(m_handle, "TestHookCalls"))();
        m_module.instance = ModuleOf(m_module.a);
    }
    void TearDown() override
    {
        plat::SetPlatformLogSink(nullptr);
        w::testhooks::ResetMessageQueue();
        w::testhooks::ForgetSessionDesktop();
        if (m_handle != nullptr) ::dlclose(m_handle);
    }

    // A window of this process, and its queue listening.
    w::HWND Pumping()
    {
        const w::HWND window = w::CreateWindowExW(0, u"Static", u"mine", 0, 0, 0, 10, 10, 0, 0);
        w::MSG msg;
        w::PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE);
        return window;
    }

    static void MoveGeneration(const std::string& folder)
    {
        const int fd = ::open(plat::StatePath(folder + "/hooks.gen").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        auto* generation = static_cast<std::uint64_t*>(
            ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(generation, MAP_FAILED);
        __atomic_fetch_add(generation, 1, __ATOMIC_SEQ_CST);
        ::munmap(generation, sizeof(std::uint64_t));
        ::close(fd);
    }

    plat::testing::TempStateRoot m_root;
    void* m_handle = nullptr;
    TestModule m_module;
};

TEST_F(HooksTest, RegisteredMessagesOneIdPerNameWhateverItsCase)
{
    const UINT first = w::RegisterWindowMessageW(u"First");
    EXPECT_EQ(first, 0xC000u);
    EXPECT_EQ(w::RegisterWindowMessageW(u"Second"), 0xC001u);
    EXPECT_EQ(w::RegisterWindowMessageW(u"FIRST"), first);
    const std::u16string longest(255, u'n');
    EXPECT_EQ(w::RegisterWindowMessageW(longest.c_str()), 0xC002u);
    const std::u16string tooLong(256, u'n');
    for (const char16_t* bad : {static_cast<const char16_t*>(nullptr), u"", tooLong.c_str()}) {
        plat::SetLastError(0);
        EXPECT_EQ(w::RegisterWindowMessageW(bad), 0u);
        EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Another session's table starts afresh.
    ASSERT_EQ(plat::sec::EnsureSessionFolder(6, ::geteuid()), ERROR_SUCCESS);
    ASSERT_EQ(w::UseSessionDesktop(6), ERROR_SUCCESS);
    EXPECT_EQ(w::RegisterWindowMessageW(u"Second"), 0xC000u);
    // A damaged table gives no id and is not replaced.
    std::ofstream(plat::StatePath("sessions/6/messages.txt")) << "KestrovaWindowMessages\t1\n0xc005\tGap\n";
    EXPECT_EQ(w::RegisterWindowMessageW(u"Third"), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(HooksTest, SetWindowsHookExRefusesWhatItCannotHook)
{
    struct Case {
        int kind;
        w::HOOKPROC proc;
        w::HINSTANCE module;
        DWORD thread;
        DWORD error;
    };
    int local = 0;
    const w::HINSTANCE module = m_module.instance;
    const w::HOOKPROC hookA = m_module.a;
    for (const Case& c : {Case{4, hookA, module, 0, ERROR_INVALID_HOOK_FILTER},
                          Case{w::WH_GETMESSAGE, nullptr, module, 0, ERROR_INVALID_FILTER_PROC},
                          Case{w::WH_GETMESSAGE, hookA, module, 42, ERROR_INVALID_PARAMETER},
                          Case{w::WH_GETMESSAGE, hookA, nullptr, 0, ERROR_HOOK_NEEDS_HMOD},
                          Case{w::WH_GETMESSAGE, hookA, &local, 0, ERROR_MOD_NOT_FOUND}}) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(w::SetWindowsHookExW(c.kind, c.proc, c.module, c.thread), 0u);
        EXPECT_EQ(plat::GetLastError(), c.error);
    }
    const w::HHOOK hook = w::SetWindowsHookExW(w::WH_GETMESSAGE, hookA, module, 0);
    ASSERT_NE(hook, 0u);
    EXPECT_TRUE(w::UnhookWindowsHookEx(hook));
    EXPECT_FALSE(w::UnhookWindowsHookEx(hook));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HOOK_HANDLE);

    // Only the session's user writes its hooks.
    if (::geteuid() != 0) return;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(7, 65534), ERROR_SUCCESS);
    ASSERT_EQ(w::UseSessionDesktop(7), ERROR_SUCCESS);
    EXPECT_EQ(w::SetWindowsHookExW(w::WH_GETMESSAGE, hookA, module, 0), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(HooksTest, APumpRunsTheChainInOrderAndADamagedTableNone)
{
    const w::HWND window = Pumping();
    const w::HHOOK a = w::SetWindowsHookExW(w::WH_GETMESSAGE, m_module.a, m_module.instance, 0);
    ASSERT_NE(w::SetWindowsHookExW(w::WH_GETMESSAGE, m_module.b, m_module.instance, 0), 0u);
    std::vector<std::string>& calls = *m_module.calls;
    ASSERT_TRUE(w::PostMessageW(window, w::WM_USER, 1, 2));
    w::MSG msg;
    // Looking leaves the message and runs no hook.
    ASSERT_TRUE(w::PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE));
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(w::PeekMessageW(&msg, 0, 0, 0, w::PM_REMOVE));
    EXPECT_EQ(calls, (std::vector<std::string>{"A 0 1 1024", "B"})) << (Logged().empty() ? "" : Logged()[0]);
    EXPECT_EQ(msg.wParam, 77u);

    calls.clear();
    ASSERT_TRUE(w::UnhookWindowsHookEx(a));
    ASSERT_TRUE(w::PostMessageW(window, w::WM_USER, 1, 2));
    ASSERT_TRUE(w::PeekMessageW(&msg, 0, 0, 0, w::PM_REMOVE));
    EXPECT_EQ(calls, std::vector<std::string>{"B"});

    // A damaged table: the messages come, no hook runs, one log line.
    calls.clear();
    std::ofstream(plat::StatePath("sessions/5/hooks.txt")) << "KestrovaHooks\t1\nnext\tjunk\n";
    MoveGeneration("sessions/5");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(w::PostMessageW(window, w::WM_USER, 3, 4));
        ASSERT_TRUE(w::PeekMessageW(&msg, 0, 0, 0, w::PM_REMOVE));
        EXPECT_EQ(msg.wParam, 3u);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(Logged().size(), 1u);
}

// A pump runs the hooks of a table only when its own user owns both the
// session's folder and the table: each rule refuses by itself.
TEST_F(HooksTest, APumpRunsNoHookAnotherUserWrote)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder or a table to uid 65534";
    // What the session's user could write: a hook of the test module.
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<const void*>(m_module.a), &info), 0);
    char path[4096];
    ASSERT_NE(::realpath(info.dli_fname, path), nullptr);
    const std::uint64_t offset = reinterpret_cast<const char*>(m_module.a) - static_cast<const char*>(info.dli_fbase);
    char line[64];
    std::snprintf(line, sizeof line, "0x00060001\t3\t%d\t0\t0x%llx\t", ::getpid(), static_cast<unsigned long long>(offset));
    struct Case {
        DWORD session;
        uid_t folderOwner;
        uid_t tableOwner;
        bool runs;
    };
    const uid_t self = ::geteuid();
    for (const Case& c : {Case{7, self, self, true}, Case{8, self, 65534, false}, Case{9, 65534, 65534, false}}) {
        SCOPED_TRACE(c.session);
        w::testhooks::ResetMessageQueue();
        m_module.calls->clear();
        ASSERT_EQ(plat::sec::EnsureSessionFolder(c.session, c.folderOwner), ERROR_SUCCESS);
        ASSERT_EQ(w::UseSessionDesktop(c.session), ERROR_SUCCESS);
        const std::string table = plat::StatePath("sessions/" + std::to_string(c.session) + "/hooks.txt");
        std::ofstream(table) << "KestrovaHooks\t1\n" << line << path << "\n";
        ASSERT_EQ(::chown(table.c_str(), c.tableOwner, c.tableOwner), 0);
        const w::HWND window = Pumping();
        ASSERT_TRUE(w::PostMessageW(window, w::WM_USER, 0, 0));
        w::MSG msg;
        ASSERT_TRUE(w::PeekMessageW(&msg, 0, 0, 0, w::PM_REMOVE));
        EXPECT_EQ(msg.message, w::WM_USER);
        EXPECT_EQ(!m_module.calls->empty(), c.runs);
    }
}

} // namespace
