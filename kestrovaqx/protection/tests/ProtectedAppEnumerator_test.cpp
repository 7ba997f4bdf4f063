#include "kestrovaqx/protection/ProtectedAppEnumerator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/protection/ApplicationProtectionMgr.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/Desktop.h"
#include "platform/identity/ProcessTable.h"
#include "platform/window/Window.h"

namespace {

using plat::window::HWND;
namespace windowhooks = plat::window::testhooks;

constexpr const char* kLocalMounts = "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
const std::string kNfsMounts = std::string(kLocalMounts) + "95 28 0:48 / /net rw,relatime - nfs srv:/export rw\n";
const std::string kCifsMounts = std::string(kLocalMounts) + "96 28 0:49 / /mnt/share rw - cifs //host/s rw\n";

class EnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::sec::ResetDesktopState();
        plat::sec::SetProcessTable(table);
    }
    void TearDown() override
    {
        plat::sec::SetProcessTable(nullptr);
        windowhooks::ClearWindowFailures();
        plat::sec::ResetDesktopState();
    }

    // mountInfo: the process's view of the mounts; none: no such file.
    void AddProcess(DWORD pid, const std::u16string& imagePath, const std::string* mountInfo, DWORD openError = 0)
    {
        table->AddProcess(pid, u"proc", plat::sec::MakeLocalSystemToken(), openError);
        table->SetImagePath(pid, imagePath);
        if (mountInfo != nullptr) {
            std::filesystem::create_directories(ProcFolder(pid));
            std::ofstream(ProcFolder(pid) + "/mountinfo") << *mountInfo;
        }
    }
    std::string ProcFolder(DWORD pid) const { return root.Join("proc/" + std::to_string(pid)); }

    HWND AddWindow(DWORD pid, std::u16string className, std::u16string title, bool visible = true)
    {
        HWND handle = 0;
        EXPECT_EQ(plat::window::AddWindow({0, pid, visible, std::move(className), std::move(title)}, &handle), 0u);
        return handle;
    }

    // Local, network (nfs), network (cifs) processes and one that only sees the
    // local disk; then some that cannot be read.
    void AddMachine()
    {
        const std::string local = kLocalMounts;
        AddProcess(101, u"/usr/bin/editor", &local);
        AddProcess(102, u"/net/apps/Editor.exe", &kNfsMounts);
        AddProcess(103, u"/mnt/share/calc.exe", &kCifsMounts);
        AddProcess(104, u"/net/apps/viewer", &local);
        AddProcess(105, u"/mnt/share/nomounts", nullptr);
        AddProcess(106, u"", &kNfsMounts);                                      // a kernel thread
        AddProcess(107, u"/net/apps/locked", &kNfsMounts, ERROR_ACCESS_DENIED); // may not be opened
        AddProcess(108, u"/net/apps/linked", nullptr);
        std::filesystem::create_directories(ProcFolder(108));
        std::ofstream(root.Join("nfs-mountinfo")) << kNfsMounts;
        std::filesystem::create_symlink(root.Join("nfs-mountinfo"), ProcFolder(108) + "/mountinfo");
    }

    testsupport::ScopedStateRoot root;
    std::shared_ptr<plat::sec::FakeProcessTable> table = std::make_shared<plat::sec::FakeProcessTable>();
    std::shared_ptr<CProtectedAppEnumerator> enumerator = std::make_shared<CProtectedAppEnumerator>(root.Join("proc"));
};

TEST_F(EnumeratorTest, ProcessesAreNamedByTheirImageAndOnTheNetworkAsTheyThemselvesSeeTheirMounts)
{
    AddMachine();
    testsupport::ScopedLogCapture log;
    enumerator->EnumerateProcesses();

    struct Expected {
        DWORD pid;
        const char16_t* name;
        bool network;
    };
    const std::vector<Expected> expected = {
        {101, u"EDITOR", false},     {102, u"EDITOR.EXE", true}, {103, u"CALC.EXE", true},
        {104, u"VIEWER", false},     {105, u"NOMOUNTS", false},
        {108, u"LINKED", false}, // its mount table is a link: not followed
    };
    const std::vector<CProcessInfo>& processes = enumerator->GetProcesses();
    ASSERT_EQ(processes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(processes[i].GetProcessId(), expected[i].pid);
        EXPECT_EQ(processes[i].GetProcessName(), expected[i].name) << expected[i].pid;
        EXPECT_EQ(processes[i].IsRunFromNetwork(), expected[i].network) << expected[i].pid;
    }
    EXPECT_TRUE(log->Contains("GetProcessInfo -> OpenProcess() returned bad handle for pid 107, error = 5"));
    for (DWORD unreadable : {0u, 106u, 107u, 999u}) {
        const CProcessInfo none = enumerator->GetProcessInfo(unreadable);
        EXPECT_EQ(none.GetProcessId(), 0u);
        EXPECT_EQ(none.GetProcessName(), u"");
    }
}

TEST_F(EnumeratorTest, VisibleWindowsAreReadOnTheInteractiveDesktop)
{
    AddMachine();
    const HWND editor = AddWindow(102, u"NotePad", u"Doc - Notepad");
    AddWindow(101, u"Hidden", u"hidden", false);
    const HWND noClass = AddWindow(101, u"Broken", u"class cannot be read");
    // After the failed class read above, the last error is stale: this window
    // must still be taken with its empty title.
    const HWND untitled = AddWindow(101, u"Shell_TrayWnd", u"");
    const HWND noTitle = AddWindow(101, u"Other", u"title cannot be read");
    const HWND longTitle = AddWindow(0x7FFFFFFF, u"Long", std::u16string(600, u'x'));
    windowhooks::InjectWindowFailure(windowhooks::WindowCall::GetClassName, ERROR_ACCESS_DENIED, noClass);
    windowhooks::InjectWindowFailure(windowhooks::WindowCall::GetWindowText, ERROR_NOT_ENOUGH_MEMORY, noTitle);

    testsupport::ScopedLogCapture log;
    enumerator->EnumerateWindows();

    const std::vector<CWindowInfo>& windows = enumerator->GetWindows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].GetWindowHandle(), editor);
    EXPECT_EQ(windows[0].GetWindowTitle(), u"DOC - NOTEPAD");
    EXPECT_EQ(windows[0].GetWindowClass(), u"NOTEPAD");
    EXPECT_EQ(windows[0].GetProcessId(), 102u);
    EXPECT_TRUE(windows[0].IsRunFromNetwork());
    EXPECT_EQ(windows[1].GetWindowHandle(), untitled);
    EXPECT_EQ(windows[1].GetWindowTitle(), u"");
    EXPECT_EQ(windows[1].GetWindowClass(), u"SHELL_TRAYWND");
    EXPECT_FALSE(windows[1].IsRunFromNetwork());
    EXPECT_EQ(windows[2].GetWindowHandle(), longTitle);
    EXPECT_EQ(windows[2].GetWindowTitle().size(), 511u);
    EXPECT_FALSE(windows[2].IsRunFromNetwork()); // a process nobody can read

    char handle[16];
    std::snprintf(handle, sizeof handle, "0x%08x", static_cast<unsigned>(noClass));
    EXPECT_TRUE(log->Contains(std::string("GetClassName() failed for window ") + handle + ", error = 5"));
    // Read on WinSta0\Default, and the service's own station back afterwards.
    const std::vector<std::u16string> calls = plat::sec::DesktopCallLog();
    EXPECT_NE(std::find(calls.begin(), calls.end(), u"SetThreadDesktop WinSta0\\Default"), calls.end());
    EXPECT_EQ(plat::sec::CurrentWindowStationName(), plat::sec::kServiceWindowStation);
}

CProtectedAppSettings App(const char16_t* image, const char16_t* windowClass, const char16_t* networkOrLocal)
{
    CProtectedAppSettings app;
    app.SetProtectionAction(u"TerminateApplication");
    app.SetProtectedTransitions(CProtectedAppSettings::Shutdown);
    app.SetNetworkOrLocal(networkOrLocal);
    if (image != nullptr) app.AddExecutableImage(image);
    if (windowClass != nullptr) app.AddWindowClass(windowClass);
    return app;
}

TEST_F(EnumeratorTest, SearchFindsEachApplicationOnceByWindowOrProcess)
{
    AddMachine();
    AddWindow(102, u"Notepad", u"Doc - Notepad");
    AddWindow(101, u"Shell_TrayWnd", u"");
    CAppProtSettings settings;
    settings.SetEnabled(true);
    settings.AddApplication(App(u"editor.exe", u"notepad", u"NetworkAndLocal")); // by window and by process
    settings.AddApplication(App(nullptr, u"shell_traywnd", u"Local"));          // by the class of an untitled window
    settings.AddApplication(App(u"*.EXE", nullptr, u"Network"));                 // CALC.EXE too, not VIEWER
    CApplicationProtectionMgr matcher(enumerator);
    matcher.OnAppProtSettingsChanged(settings);

    std::set<DWORD> found;
    std::map<DWORD, std::u16string> names;
    matcher.GetRunningProtApps(found, CProtectedAppSettings::Shutdown, 0, false);
    EXPECT_EQ(found, (std::set<DWORD>{101, 102, 103}));
    EXPECT_TRUE(enumerator->GetWindows().empty());
    EXPECT_TRUE(enumerator->GetProcesses().empty());

    // The names of the search go with its ids (for the check before a kill).
    struct AnyProcess final : IProtectedAppMatcher {
        bool IsMatchingProcess(const CProcessInfo& p) override { return p.GetProcessId() == 103; }
        bool IsMatchingWindow(const CWindowInfo& w) override { return w.GetWindowClass() == u"SHELL_TRAYWND"; }
    } some;
    enumerator->GetProtectedApps(found, some, &names);
    EXPECT_EQ(names, (std::map<DWORD, std::u16string>{{101, u"EDITOR"}, {103, u"CALC.EXE"}}));
}

TEST_F(EnumeratorTest, DamagedWindowListReadsAsNoWindowsAndIsLoggedOnce)
{
    AddMachine();
    AddWindow(101, u"Shell_TrayWnd", u"");
    struct ByClass final : IProtectedAppMatcher {
        bool IsMatchingProcess(const CProcessInfo& p) override { return p.GetProcessName() == u"CALC.EXE"; }
        bool IsMatchingWindow(const CWindowInfo& w) override { return w.GetWindowClass() == u"SHELL_TRAYWND"; }
    } matcher;
    const std::string listFile = root.Join("windows/windows.txt");
    std::ifstream in(listFile, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    testsupport::ScopedLogCapture log;
    const std::string failed = "EnumerateWindows -> EnumWindows() failed, error = 13\\n";

    std::set<DWORD> found;
    for (int round = 0; round < 2; ++round) {
        std::ofstream(listFile, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() - 1);
        enumerator->GetProtectedApps(found, matcher);
        EXPECT_EQ(found, std::set<DWORD>{103}); // the processes are still searched
        enumerator->GetProtectedApps(found, matcher);
        std::size_t errors = 0;
        for (const auto& line : log->Lines()) errors += line.level == "ERROR" && line.message == failed;
        EXPECT_EQ(errors, static_cast<std::size_t>(round + 1)) << "once per spell of damage";

        std::ofstream(listFile, std::ios::binary | std::ios::trunc) << good;
        enumerator->GetProtectedApps(found, matcher);
        EXPECT_EQ(found, (std::set<DWORD>{101, 103}));
    }
}

} // namespace
