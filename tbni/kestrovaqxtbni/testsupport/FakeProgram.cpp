// kestrovaqxtbni_fake: KestrovaQXTBNI over fakes of the service (a store rescued
// in "/home/user/Rescued", adaptive management on at 0.8, presentation mode on).
//   kestrovaqxtbni_fake --dump-widgets [--screenshot <file>]
//       the store rescued at a fixed time (no balloon); --screenshot writes the
//       pop-up's first frame as PNG before its dump
//   kestrovaqxtbni_fake --dump-widgets --escape
//       presses Escape on the pop-up and asks its window to close before the dump
//   kestrovaqxtbni_fake --dump-widgets --document --store-seconds <seconds since 1970>
//       adaptive management off (the document pop-up), the store rescued then:
//       with --screenshot, what the program's pop-up over the service shows for
//       such a store
//   kestrovaqxtbni_fake --fresh-store
//       runs as the program does, the store rescued a minute ago; it prints
//       "Popup <id>" when a pop-up is shown (and then closes it as its close
//       button does) and "ShellExecute <verb> <file>" for each shell execution.
#include <gdk/gdkkeysyms.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/testsupport/gui/Screenshot.h"
#include "platform/base/Text.h"
#include "tbni/kestrovaqxtbni/testsupport/FakeTbniServices.h"
#include "tbni/kestrovaqxtbni/view/StatusPopupDlg.h"
#include "tbni/kestrovaqxtbni/view/TbniMain.h"

namespace {

class PrintingShell : public plat::gui::RecordingShell {
public:
    DWORD ShellExecute(plat::gui::HWND owner, std::u16string_view verb, std::u16string_view file,
                       std::u16string_view parameters, std::u16string_view directory, int show) override
    {
        std::printf("ShellExecute %s %s\n", plat::Utf16ToUtf8(verb).c_str(), plat::Utf16ToUtf8(file).c_str());
        std::fflush(stdout);
        return RecordingShell::ShellExecute(owner, verb, file, parameters, directory, show);
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::string screenshot;
    bool fresh = false;
    bool escape = false;
    bool document = false;
    std::optional<std::int64_t> storeSeconds;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--screenshot" && i + 1 < argc)
            screenshot = argv[++i];
        else if (std::string(argv[i]) == "--store-seconds" && i + 1 < argc)
            storeSeconds = std::stoll(argv[++i]);
        else if (std::string(argv[i]) == "--document")
            document = true;
        else if (std::string(argv[i]) == "--fresh-store")
            fresh = true;
        else if (std::string(argv[i]) == "--escape")
            escape = true;
        else
            args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    tbnitest::FakeTbniService fake;
    fake.With([&](tbnitest::FakeTbniState& s) {
        s.found = 1;
        // 2026-01-01 12:00 UTC: older than a day, no balloon.
        s.storeSeconds = fresh ? static_cast<std::int64_t>(std::time(nullptr)) - 60 : 1767268800;
        if (storeSeconds) s.storeSeconds = *storeSeconds;
        if (document) s.adaptiveStatus = 0;
        s.folder = u"/home/user/Rescued";
        s.threshold = 0.8F;
        s.presentationLeft = 3600;
    });
    PrintingShell shell;
    TbniMainHooks hooks;
    hooks.services = fake.Services();
    if (fresh) hooks.shell = &shell;
    hooks.onPopupShown = [&](Gtk::Window& window) {
        if (fresh) {
            std::printf("Popup %s\n", window.get_name().c_str());
            std::fflush(stdout);
            if (auto* popup = dynamic_cast<CStatusPopupDlg*>(&window))
                Glib::signal_idle().connect_once([popup] { popup->Close(); });
            return true;
        }
        if (escape) {
            testsupport::WaitForFirstFrame(window);
            GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
            key->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
            key->key.keyval = GDK_KEY_Escape;
            key->key.send_event = TRUE;
            gtk_main_do_event(key);
            gdk_event_free(key);
            window.close();
            while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
        }
        if (screenshot.empty()) return true;
        testsupport::WaitForFirstFrame(window);
        const auto picture = testsupport::CaptureWindow(window);
        if (!picture) {
            std::fprintf(stderr, "kestrovaqxtbni_fake: no picture of the pop-up\n");
            return false;
        }
        picture->save(screenshot, "png");
        return true;
    };
    return KestrovaQXTBNIMain(static_cast<int>(args.size()) - 1, args.data(), hooks);
}
