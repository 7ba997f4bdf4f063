// kestrova_testview: the test view as a window program.
//   kestrova_testview [--dump-widgets] [--screenshot <file>] [--documents <folder>] [--leak]
//                     [--first-frame]
// Without --dump-widgets it registers its window on the session's desktop, prints
// "ready <window handle>" and runs until Close, the countdown's end or WM_QUIT
// (whose code it ends with). --dump-widgets prints the widgets and the message
// boxes it would show (answered OK) after the initialisation, and ends with 0.
// --screenshot writes the window's first frame as PNG. --leak loses a block of
// its own, so a test can see that the leak checker still reports our leaks.
// --first-frame prints "frame" once the window has drawn its first frame and
// ends (the start-up benchmark).
#include <cstdio>
#include <cstring>
#include <string>

#include "common/testsupport/gui/Screenshot.h"
#include "common/testsupport/gui/TestView.h"
#include "platform/base/Text.h"
#include "platform/gui/gtk/GtkShell.h"
#include "platform/gui/gtk/WidgetDump.h"
#include "platform/gui/gtk/WindowQueue.h"
#include "platform/window/ClassTable.h"
#include "platform/window/Messages.h"

namespace {

class FixedService : public testsupport::ITestViewService {
public:
    explicit FixedService(std::u16string documents) : m_documents(std::move(documents)) {}
    std::vector<std::u16string> GetProfiles() override { return {u"Balanced", u"Power saver", u"Always on"}; }
    std::u16string GetDocumentsFolder() override { return m_documents; }
    std::int32_t SetKeepDisplayOn(bool) override { return 0; }

private:
    std::u16string m_documents;
};

plat::window::LRESULT ViewProcedure(plat::window::HWND window, UINT message, plat::window::WPARAM wParam,
                                    plat::window::LPARAM lParam)
{
    return plat::window::DefWindowProcW(window, message, wParam, lParam);
}

char* volatile g_lost = nullptr;

} // namespace

int main(int argc, char** argv)
{
    bool dump = false, leak = false, firstFrame = false;
    std::string screenshot, documents;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dump-widgets") dump = true;
        else if (a == "--leak") leak = true;
        else if (a == "--first-frame") firstFrame = true;
        else if (a == "--screenshot" && i + 1 < argc) screenshot = argv[++i];
        else if (a == "--documents" && i + 1 < argc) documents = argv[++i];
        else {
            std::fprintf(stderr, "usage: kestrova_testview [--dump-widgets] [--screenshot FILE] [--documents DIR]\n");
            return 2;
        }
    }
    if (leak) {
        g_lost = new char[48];
        g_lost = nullptr;
    }
    if (!plat::gui::StartGtk(&argc, &argv)) {
        std::fprintf(stderr, "kestrova_testview: cannot open display\n");
        return 1;
    }

    plat::gui::GtkShell gtkShell;
    plat::gui::DumpShell dumpShell;
    plat::gui::SetDesktopShell(dump ? static_cast<plat::gui::IDesktopShell*>(&dumpShell) : &gtkShell);

    int exitCode = 0;
    bool running = true;
    FixedService service(plat::Utf8ToUtf16(documents));
    // A dump or a picture shows the state right after the initialisation, however
    // long a loaded machine took for it: their clock stands still.
    plat::ManualClock frozen;
    const bool still = dump || firstFrame || !screenshot.empty();
    testsupport::CTestViewModel model(service, still ? static_cast<const plat::IClock&>(frozen) : plat::Clock());
    model.Initialise();
    testsupport::CTestView view(model, [&] {
        running = false;
        if (gtk_main_level() > 0) gtk_main_quit();
    });
    gtkShell.SetParent(&view);
    dumpShell.SetParent(&view);
    view.Refresh();

    if (!screenshot.empty()) {
        view.show_all();
        testsupport::WaitForFirstFrame(view);
        const auto picture = testsupport::CaptureWindow(view);
        if (!picture) {
            std::fprintf(stderr, "kestrova_testview: no picture of the window\n");
            return 1;
        }
        picture->save(screenshot, "png");
    }
    if (firstFrame) {
        view.show_all();
        testsupport::WaitForFirstFrame(view);
        std::puts("frame");
        plat::gui::SetDesktopShell(nullptr);
        return 0;
    }
    if (dump) {
        view.show_all();
        std::fputs(plat::gui::DumpWidgets(view).c_str(), stdout);
        std::fputs(dumpShell.Dumps().c_str(), stdout);
        plat::gui::SetDesktopShell(nullptr);
        return 0;
    }

    using namespace plat::window;
    WNDCLASSEXW wc;
    wc.lpfnWndProc = ViewProcedure;
    wc.lpszClassName = u"KestrovaTestView";
    RegisterClassExW(&wc);
    const HWND window =
        CreateWindowExW(0, u"KestrovaTestView", plat::Utf8ToUtf16(std::string(view.get_title())).c_str(),
                        WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 360, 200, 0, 0);
    plat::gui::WindowQueueSource queue([&](int code) {
        exitCode = code;
        running = false;
        if (gtk_main_level() > 0) gtk_main_quit();
    });
    view.show_all();
    view.StartCountdown();
    std::printf("ready %llu\n", static_cast<unsigned long long>(window));
    std::fflush(stdout);
    if (running) gtk_main();
    if (window != 0) DestroyWindow(window);
    plat::gui::SetDesktopShell(nullptr);
    return exitCode;
}
