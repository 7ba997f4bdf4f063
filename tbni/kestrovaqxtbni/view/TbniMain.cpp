#include "tbni/kestrovaqxtbni/view/TbniMain.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "KestrovaQXTBNIStrings.h"
#include "common/IntlHelper/CultureHelper.h"
#include "common/LoggerManager.h"
#include "common/QXLog.h"
#include "common/remoting/RemotingLogSink.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/usage/interfaces/PredictiveControlInterface.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/gui/gtk/GtkShell.h"
#include "platform/gui/gtk/WidgetDump.h"
#include "platform/gui/gtk/WindowQueue.h"
#include "platform/gui/notify/GtkNotificationArea.h"
#include "platform/identity/ProcessTable.h"
#include "platform/sync/Sync.h"
#include "tbni/kestrovaqxtbni/TbniCommandLine.h"
#include "tbni/kestrovaqxtbni/view/StatusPopupDlg.h"

namespace {

using namespace plat::window;

std::filesystem::path ProgramFolder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

std::string Escaped(const std::u16string& text)
{
    std::string out;
    for (const char c : plat::Utf16ToUtf8(text)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// The recorded icon as --dump-widgets prints it.
void PrintIcon(const plat::gui::RecordingNotificationArea& area)
{
    for (const auto& call : area.Calls()) {
        if (call.data.uFlags & plat::gui::NIF_MENU) {
            for (const auto& item : call.data.menu)
                std::printf("MenuItem id=%u text=\"%s\"%s\n", item.command, Escaped(item.text).c_str(),
                            item.isDefault ? " default=1" : "");
        }
        if (call.data.uFlags & plat::gui::NIF_INFO)
            std::printf("Balloon title=\"%s\" text=\"%s\" timeout=%u\n", Escaped(call.data.szInfoTitle).c_str(),
                        Escaped(call.data.szInfo).c_str(), call.data.uTimeout);
    }
}

struct Apartment {
    ~Apartment() { plat::CoUninitialize(); }
};

} // namespace

int KestrovaQXTBNIMain(int argc, char** argv, const TbniMainHooks& hooks)
{
    // The machine's processes as /proc tells them: this one's session decides
    // where its mutex lives.
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    // The session module's settings, in a file of its own beside the agent's.
    CLoggerManager::InitInstance(ModuleKestrovaSession, false, {u"KestrovaQXTBNI", {}});
    InstallRemotingLogSink();
    plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Apartment apartment;
    CCultureHelper::InitInstance(KestrovaStrings_KestrovaQXTBNI());

    bool dump = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--dump-widgets")
            dump = true;
        else
            rest.push_back(argv[i]);
    }
    const TbniCommandLine line = ParseTbniCommandLine(JoinArguments(static_cast<int>(rest.size()), rest.data()));
    if (line.quitRunning) {
        const HWND running = FindWindowW(kTbniWindowClass, kTbniWindowTitle);
        if (running != 0) PostMessageW(running, WM_QUIT, 0, 0);
        LogGlobal(qxlog::Info(), u"Asked the running instance to quit ({0:%s}).", running != 0 ? u"found" : u"none");
        return 0;
    }
    if (!line.Starts()) return 0;

    WNDCLASSEXW windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = TbniWindowProc;
    windowClass.lpszClassName = kTbniWindowClass;
    RegisterClassExW(&windowClass);

    plat::sync::UniqueHandle mutex(plat::sync::CreateMutex(kTbniMutexName));
    if (!mutex) {
        if (plat::GetLastError() == ERROR_ALREADY_EXISTS) return 0;
        LogGlobal(qxlog::Warn(), u"The instance mutex could not be created ({0:%d}).", plat::GetLastError());
    }

    // The service is reached over the remoting layer; the runtime outlives every
    // object the program asks for.
    RegisterServiceInterfaces();
    RegisterPredictiveControlInterfaces();
    plat::remote::CRemotingRuntime runtime;
    runtime.MakeDefault();
    const TbniServices services = hooks.services.value_or(TbniServices{});

    const bool display = plat::gui::StartGtk(&argc, &argv);
    if (!display) LogGlobal(qxlog::Warn(), u"cannot open display; the icon is not shown");
    if (dump && !display) {
        std::fprintf(stderr, "KestrovaQXTBNI: cannot open display\n");
        return 1;
    }
    const std::filesystem::path folder = ProgramFolder();
    const std::string icon = (folder / "KestrovaQXTBNI.svg").string();

    plat::gui::GtkShell shell;
    plat::gui::DumpShell dumpShell;
    plat::gui::RecordingNotificationArea recorded;
    std::unique_ptr<plat::gui::GtkNotificationArea> area;
    if (dump) {
        // The pop-up still goes where the real panel is.
        UINT edge = plat::gui::ABE_BOTTOM;
        RECT bar{};
        shell.GetTaskbarPos(&edge, &bar);
        dumpShell.SetTaskbar(edge, bar);
        plat::gui::SetDesktopShell(&dumpShell);
        plat::gui::SetNotificationArea(&recorded);
    } else if (display) {
        plat::gui::SetDesktopShell(hooks.shell ? hooks.shell : &shell);
        area = std::make_unique<plat::gui::GtkNotificationArea>("KestrovaQXTBNI");
        plat::gui::SetNotificationArea(area.get());
    }

    bool shownFailed = false;
    // The pop-up whose modal run is under way: the program's end ends it too.
    CStatusPopupDlg* openPopup = nullptr;
    auto runPopup = [&](EStatusPopup kind) {
        // Without a display a pop-up asked for on the desktop cannot be shown.
        if (!display) {
            LogGlobal(qxlog::Warn(), u"cannot open display; the status pop-up is not shown");
            return;
        }
        CStatusPopupDlg popup(kind, services, icon);
        shell.SetParent(&popup);
        popup.Initialise();
        if (dump) {
            popup.show_all();
            if (hooks.onPopupShown && !hooks.onPopupShown(popup)) shownFailed = true;
            std::fputs(plat::gui::DumpWidgets(popup).c_str(), stdout);
            popup.Close();
        } else {
            if (hooks.onPopupShown) {
                popup.show_all();
                hooks.onPopupShown(popup);
            }
            openPopup = &popup;
            popup.RunModal();
            openPopup = nullptr;
        }
        shell.SetParent(nullptr);
    };
    CTbniApplication application(services, plat::Clock(), icon, plat::Utf8ToUtf16((folder / "kpowercpl").string()),
                                 runPopup);
    SetTbniApplication(&application);
    struct Reset {
        ~Reset()
        {
            SetTbniApplication(nullptr);
            plat::gui::SetNotificationArea(nullptr);
            plat::gui::SetDesktopShell(nullptr);
        }
    } reset;

    const HWND window = CreateWindowExW(0, kTbniWindowClass, kTbniWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, 0);
    if (window == 0) {
        LogGlobal(qxlog::Error(), u"The hidden window could not be created ({0:%d}).", plat::GetLastError());
        return 0;
    }
    TbniWindowProc(window, WM_CREATE, 0, 0);

    if (dump) {
        PrintIcon(recorded);
        std::fputs(dumpShell.Dumps().c_str(), stdout);
        const std::size_t printed = dumpShell.Dumps().size();
        application.Popups().ShowStatusPopup();
        std::fputs(dumpShell.Dumps().substr(printed).c_str(), stdout);
        DestroyWindow(window);
        return shownFailed ? 1 : 0;
    }

    int exitCode = 0;
    if (!display) {
        MSG msg;
        int got = 0;
        while ((got = GetMessageW(&msg, 0, 0, 0)) > 0) DispatchMessageW(&msg);
        if (got == 0) exitCode = static_cast<int>(msg.wParam);
        return exitCode;
    }
    const Glib::RefPtr<Glib::MainLoop> loop = Glib::MainLoop::create();
    plat::gui::WindowQueueSource queue([&](int code) {
        exitCode = code;
        if (openPopup != nullptr) openPopup->Dismiss();
        loop->quit();
    });
    if (!queue.Attached()) {
        LogGlobal(qxlog::Error(), u"The window's message queue could not be attached.");
        return 0;
    }
    loop->run();
    return exitCode;
}
