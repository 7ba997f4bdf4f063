#include "tbni/kestrovaqxtbni/view/TbniMain.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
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
#include "platform/base/PlatformLog.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/gui/gtk/GtkShell.h"
#include "platform/gui/gtk/WidgetDump.h"
#include "platform/gui/gtk/WindowQueue.h"
#include "platform/gui/notify/GtkNotificationArea.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/ProcessTable.h"
#include "platform/sync/Sync.h"
#include "tbni/kestrovaqxtbni/SessionEndWatch.h"
#include "tbni/kestrovaqxtbni/TbniCommandLine.h"
#include "tbni/kestrovaqxtbni/TbniInstance.h"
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

// The shell of the program's windows: the given one's until the program ends
// (`ended`); from then on no box is shown (0, as when none can be) and nothing
// is started, so no new modal loop holds up the end.
class EndingShell final : public plat::gui::IDesktopShell {
public:
    EndingShell(plat::gui::IDesktopShell& inner, const bool& ended) : m_inner(inner), m_ended(ended) {}
    int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) override
    {
        return m_ended ? 0 : m_inner.MessageBox(owner, text, caption, type);
    }
    DWORD ShellExecute(HWND owner, std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
                       std::u16string_view directory, int show) override
    {
        return m_ended ? ERROR_CANCELLED : m_inner.ShellExecute(owner, verb, file, parameters, directory, show);
    }
    void GetTaskbarPos(UINT* edge, RECT* rect) override { m_inner.GetTaskbarPos(edge, rect); }

private:
    plat::gui::IDesktopShell& m_inner;
    const bool& m_ended;
};

bool HasSetting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The display, bus and runtime folder of the program's session, for those its
// environment does not give (a start by hand): the ones the log-on gave the
// session, as the agent is launched with them. Without a session bus the icon
// cannot be shown; GLib would start a private bus that no panel listens on and
// that outlives the program, so none is started and the program says so.
void TakeSessionEnvironment(DWORD session, bool showsIcon)
{
    std::optional<plat::sec::SimulatedConsole> console;
    if (session == plat::sec::kSimulatedConsoleSessionId && plat::sec::ReadSimulatedConsole(&console) == 0 &&
        console && !console->userName.empty()) {
        const std::pair<const char*, const std::string*> given[] = {
            {"DISPLAY", &console->display},
            {"DBUS_SESSION_BUS_ADDRESS", &console->bus},
            {"XDG_RUNTIME_DIR", &console->runtimeDir}};
        for (const auto& [name, value] : given)
            if (!HasSetting(name) && !value->empty()) ::setenv(name, value->c_str(), 1);
    }
    if (HasSetting("DBUS_SESSION_BUS_ADDRESS")) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (!showsIcon) return;
    LogGlobal(qxlog::Warn(), u"The program has no session bus (DBUS_SESSION_BUS_ADDRESS), nor does its session {0:%u}: "
              u"the icon cannot be shown.", session);
    std::fprintf(stderr, "KestrovaQXTBNI: no session bus (DBUS_SESSION_BUS_ADDRESS): the icon cannot be shown\n");
}

// Ends the modal loop of every message box that is open: each returns as if
// closed without a button.
void EndMessageBoxes()
{
    for (Gtk::Window* window : Gtk::Window::list_toplevels())
        if (auto* box = dynamic_cast<Gtk::MessageDialog*>(window); box != nullptr && box->get_visible())
            box->response(Gtk::RESPONSE_DELETE_EVENT);
}

} // namespace

int KestrovaQXTBNIMain(int argc, char** argv, const TbniMainHooks& hooks)
{
    // The machine's processes as /proc tells them: this one's session decides
    // where its mutex lives.
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    // The session module's settings, in a file of its own beside the agent's.
    CLoggerManager::InitInstance(ModuleKestrovaSession, false, {u"KestrovaQXTBNI", {}});
    InstallRemotingLogSink();
    // The platform layer's lines (a balloon no notification server took, and
    // why) in its log: the agent starts it with its standard streams going nowhere.
    plat::SetPlatformLogSink(qxlog::LogPlatformLine);
    struct PlatformLines {
        ~PlatformLines() { plat::SetPlatformLogSink(nullptr); }
    } platformLines;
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
        QuitRunningInstances();
        return 0;
    }
    if (!line.Starts()) return 0;
    TakeSessionEnvironment(OwnSessionId(), !dump);

    WNDCLASSEXW windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = TbniWindowProc;
    windowClass.lpszClassName = kTbniWindowClass;
    RegisterClassExW(&windowClass);

    // The window comes before the mutex (TbniInstance.h); it is served once the
    // program's application is set and its loop runs.
    const TbniInstanceClaim claim = ClaimTbniInstance();
    if (claim.window == 0) return 0;
    const HWND window = claim.window;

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

    // Set once the program ends (see `end` below).
    bool ending = false;
    plat::gui::GtkShell shell;
    EndingShell endingShell(hooks.shell ? *hooks.shell : shell, ending);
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
        plat::gui::SetDesktopShell(&endingShell);
        area = std::make_unique<plat::gui::GtkNotificationArea>("KestrovaQXTBNI");
        plat::gui::SetNotificationArea(area.get());
    }

    bool shownFailed = false;
    // The pop-up whose modal run is under way: the program's end ends it too.
    CStatusPopupDlg* openPopup = nullptr;
    auto runPopup = [&](EStatusPopup kind) {
        if (ending) return;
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

    if (dump) {
        TbniWindowProc(window, WM_CREATE, 0, 0);
        PrintIcon(recorded);
        std::fputs(dumpShell.Dumps().c_str(), stdout);
        const std::size_t printed = dumpShell.Dumps().size();
        application.Popups().ShowStatusPopup();
        std::fputs(dumpShell.Dumps().substr(printed).c_str(), stdout);
        DestroyWindow(window);
        return shownFailed ? 1 : 0;
    }

    // The program ends with its session, whatever it is doing then: the
    // log-off's WM_ENDSESSION or a quit request (WM_QUIT) from its queue, or its
    // session's folder gone (a log-off it missed). Both sources are served in
    // the modal loops of its pop-up and message boxes too (the first check's
    // error box included), and the end closes those loops, innermost first,
    // before the program's own.
    Glib::init();
    int exitCode = 0;
    const Glib::RefPtr<Glib::MainLoop> loop = Glib::MainLoop::create();
    auto end = [&](int code) {
        if (ending) return;
        ending = true;
        exitCode = code;
        if (display) EndMessageBoxes();
        if (openPopup != nullptr) openPopup->Dismiss();
        loop->quit();
    };
    plat::gui::WindowQueueSource queue(end);
    if (!queue.Attached()) {
        LogGlobal(qxlog::Error(), u"The window's message queue could not be attached.");
        return 0;
    }
    CSessionEndWatch session(OwnSessionId());
    sigc::connection watch;
    if (session.Descriptor() >= 0) {
        const Glib::RefPtr<Glib::IOSource> source = Glib::IOSource::create(session.Descriptor(), Glib::IO_IN);
        source->set_can_recurse(true);
        watch = source->connect([&](Glib::IOCondition) {
            if (!session.Ended()) return true;
            LogGlobal(qxlog::Info(), u"The session's folder is gone; the program ends with its session.");
            end(0);
            return false;
        });
        source->attach(Glib::MainContext::get_default());
    }

    TbniWindowProc(window, WM_CREATE, 0, 0);
    // A session that ended while the program started is seen at once; an end
    // asked meanwhile has ended the loop before it runs.
    if (session.Ended()) end(0);
    if (!ending) loop->run();
    watch.disconnect();
    return exitCode;
}
