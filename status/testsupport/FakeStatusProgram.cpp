// kestrova_status_fake: KestrovaStatus with a fake IClientStatus in its class
// table (the typical answers), for the window's smoke test.
//   kestrova_status_fake --dump-widgets [--screenshot <file>] [--running-service]
// --screenshot writes the dialog's first frame as PNG before the dump;
// --running-service leaves the fake out, so the report is the running service's
// (the picture of the dialog as its dump shows it, for the program's own test).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/testsupport/gui/Screenshot.h"
#include "status/testsupport/FakeClientStatus.h"
#include "status/view/KestrovaStatusApp.h"

int main(int argc, char** argv)
{
    std::string screenshot;
    bool service = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--screenshot" && i + 1 < argc)
            screenshot = argv[++i];
        else if (std::string(argv[i]) == "--running-service")
            service = true;
        else
            args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    std::optional<statustest::FakeClientStatusClass> fake;
    if (!service) fake.emplace(statustest::TypicalAnswers());
    if (fake && !fake->Registered()) {
        std::fprintf(stderr, "kestrova_status_fake: the fake class could not be registered\n");
        return 1;
    }
    return KestrovaStatusMain(static_cast<int>(args.size()) - 1, args.data(), [&](Gtk::Window& window) {
        if (screenshot.empty()) return true;
        testsupport::WaitForFirstFrame(window);
        const auto picture = testsupport::CaptureWindow(window);
        if (!picture) {
            std::fprintf(stderr, "kestrova_status_fake: no picture of the window\n");
            return false;
        }
        picture->save(screenshot, "png");
        return true;
    });
}
