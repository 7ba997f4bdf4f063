// kestrovaqxtbni_popup_fake: KestrovaQXTBNI --dump-widgets over fakes of the
// service (a store rescued at a fixed time, adaptive management on at 0.8), for
// the pop-up's smoke test.
//   kestrovaqxtbni_popup_fake --dump-widgets [--screenshot <file>]
// --screenshot writes the pop-up's first frame as PNG before its dump.
#include <cstdio>
#include <string>
#include <vector>

#include "common/testsupport/gui/Screenshot.h"
#include "tbni/kestrovaqxtbni/testsupport/FakeTbniServices.h"
#include "tbni/kestrovaqxtbni/view/TbniMain.h"

int main(int argc, char** argv)
{
    std::string screenshot;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--screenshot" && i + 1 < argc)
            screenshot = argv[++i];
        else
            args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    tbnitest::FakeTbniService fake;
    fake.With([](tbnitest::FakeTbniState& s) {
        s.found = 1;
        s.storeSeconds = 1767268800; // 2026-01-01 12:00 UTC: older than a day, no balloon
        s.folder = u"/home/user/Rescued";
        s.threshold = 0.8F;
        s.presentationLeft = 3600;
    });
    TbniMainHooks hooks;
    hooks.services = fake.Services();
    hooks.onPopupShown = [&](Gtk::Window& window) {
        if (screenshot.empty()) return true;
        testsupport::WaitForFirstFrame(window);
        const auto picture = testsupport::CaptureWindow(window);
        if (!picture) {
            std::fprintf(stderr, "kestrovaqxtbni_popup_fake: no picture of the pop-up\n");
            return false;
        }
        picture->save(screenshot, "png");
        return true;
    };
    return KestrovaQXTBNIMain(static_cast<int>(args.size()) - 1, args.data(), hooks);
}
