// The program's instances in their sessions, run as a session's user (uid 65534
// when the tests run as root): one per session, "-quit" reaches only its own
// session's, and a resume that kplat broadcasts reaches each. Without a display
// the program runs on its desktop's messages alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/ChildProcess.h"
#include "platform/base/HangGuard.h"
#include "platform/identity/SessionFolder.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/WindowCalls.h"
#include "platform/window/WindowList.h"
#include "tbni/kestrovaqxtbni/TbniApplication.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

class TbniSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_uid = ::geteuid() == 0 ? 65534 : ::geteuid();
        for (const DWORD session : {1u, 2u})
            ASSERT_EQ(plat::sec::EnsureSessionFolder(session, m_uid), 0u) << "session " << session;
    }
    void TearDown() override { plat::window::testhooks::ForgetSessionDesktop(); }

    std::unique_ptr<ChildProcess> Run(DWORD session, std::vector<std::string> args = {})
    {
        std::vector<std::string> argv{TBNI_SESSION_RUN, std::to_string(session), std::to_string(m_uid),
                                      KESTROVAQXTBNI};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(
            TBNI_SESSION_RUN, argv,
            testsupport::EnvironmentWith({"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=disabled:"}));
    }

    // The program's window on the session's desktop, waiting (on inotify) until
    // its process made it; 0 after the bound.
    plat::window::HWND AwaitWindow(DWORD session, pid_t pid)
    {
        EXPECT_EQ(plat::window::UseSessionDesktop(session), 0u);
        const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        const std::string folder = m_root.Path() + "/sessions/" + std::to_string(session);
        ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
        const auto deadline = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
        plat::window::HWND found = 0;
        for (;;) {
            std::vector<plat::window::WindowRecord> windows;
            plat::window::ReadWindowList(&windows);
            for (const auto& w : windows)
                if (w.processId == static_cast<DWORD>(pid) && w.className == kTbniWindowClass &&
                    w.title == kTbniWindowTitle)
                    found = w.handle;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (found != 0 || left.count() <= 0) break;
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) > 0) {
                char events[4096];
                while (::read(fd, events, sizeof events) > 0) {
                }
            }
        }
        ::close(fd);
        return found;
    }

    plat::testing::TempStateRoot m_root;
    uid_t m_uid = 0;
};

TEST_F(TbniSessionsTest, OneInstancePerSessionAndQuitReachesOnlyItsOwn)
{
    auto first = Run(1, {"-install"});
    ASSERT_TRUE(first->Started());
    ASSERT_NE(AwaitWindow(1, first->Pid()), 0u) << first->Errors();

    // The second start in the session ends at once: the mutex exists.
    auto second = Run(1, {"-install"});
    EXPECT_EQ(second->Wait(plat::testing::kHangGuard), 0) << second->Errors();
    // "-dontstart" alone changes nothing either.
    auto dontStart = Run(1, {"-dontstart"});
    EXPECT_EQ(dontStart->Wait(plat::testing::kHangGuard), 0);

    auto other = Run(2);
    ASSERT_NE(AwaitWindow(2, other->Pid()), 0u) << other->Errors();

    auto quit = Run(1, {"-dontstart", "-quit"});
    EXPECT_EQ(quit->Wait(plat::testing::kHangGuard), 0) << quit->Errors();
    EXPECT_EQ(first->Wait(plat::testing::kHangGuard), 0) << first->Errors();
    // Session 2's instance still runs.
    EXPECT_NE(AwaitWindow(2, other->Pid()), 0u);
    EXPECT_EQ(::kill(other->Pid(), 0), 0);

    auto uninstall = Run(2, {"-uninstall"});
    EXPECT_EQ(uninstall->Wait(plat::testing::kHangGuard), 0) << uninstall->Errors();
    EXPECT_EQ(other->Wait(plat::testing::kHangGuard), 0) << other->Errors();
}

// Without a service each check logs that the service could not be reached: at
// start and again at each resume.
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(TbniSessionsTest, AResumeReachesTheProgramInEverySession)
{
    // Both programs are the same user's: the second logs to a file of its own
    // beside the first's.
    const std::string logs = m_root.Path() + "/Users/" + plat::StateUserName(m_uid) + "/AppData/Local/Quorlan/Kestrova/Logs";
    auto logged = [&] {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(logs, error))
            if (entry.path().filename().string().rfind("KestrovaQXTBNI", 0) == 0 && entry.path().extension() == ".log")
                text += testsupport::ReadFileText(entry.path().string());
        return text;
    };
    const std::string failed = "Failed to create the IClientStatus interface.";
    auto checks = [&](std::size_t n) {
        // A change of any file of the folder wakes the wait.
        return testsupport::AwaitFile(logs + "/KestrovaQXTBNI.log",
                                      [&](const std::string&) { return Count(logged(), failed) >= n; },
                                      plat::testing::kHangGuard);
    };
    // The product's key and the user's own folder: its programs log there.
    plat::RegKey product;
    ASSERT_EQ(product.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(plat::EnsureStateFolderOwnedBy("Users/" + plat::StateUserName(m_uid), m_uid), 0u);
    auto first = Run(1);
    auto second = Run(2);
    ASSERT_NE(AwaitWindow(1, first->Pid()), 0u) << first->Errors();
    ASSERT_NE(AwaitWindow(2, second->Pid()), 0u) << second->Errors();
    ASSERT_TRUE(checks(2)) << logged();

    ChildProcess resume(KPLAT, {KPLAT, "sc", "power", "resumeautomatic"}, testsupport::EnvironmentWith({}));
    EXPECT_EQ(resume.Wait(plat::testing::kHangGuard), 0) << resume.Errors();
    EXPECT_NE(resume.Output().find("Posted to 2 window(s)."), std::string::npos) << resume.Output();
    // Each session's program checked again.
    EXPECT_TRUE(checks(4)) << logged();

    for (const DWORD session : {1u, 2u}) EXPECT_EQ(Run(session, {"-quit"})->Wait(plat::testing::kHangGuard), 0);
    EXPECT_EQ(first->Wait(plat::testing::kHangGuard), 0) << first->Errors();
    EXPECT_EQ(second->Wait(plat::testing::kHangGuard), 0) << second->Errors();
}

} // namespace
