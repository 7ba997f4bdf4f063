#pragma once
// A window's own pixels as a picture, and its comparison with a reference PNG
// kept beside the test. The picture is fixed by the test's environment (see
// common/testsupport/XvfbServer.h: fonts, theme, scale, no window manager).
//
// A pixel differs when one of its channels differs by more than 8 levels. A
// picture that differs (or has another size) is written beside the test's output
// as <name>.actual.png, with <name>.diff.png marking the differing pixels in red;
// with KESTROVA_UPDATE_SCREENSHOTS=1 the actual picture replaces the reference.
#include <gdkmm/pixbuf.h>

#include <string>

namespace Gtk {
class Window;
}

namespace testsupport {

// Runs GTK's loop until the window (shown by the caller) has painted a frame.
void WaitForFirstFrame(Gtk::Window& window);
// The window's own pixels (its Gdk::Window), without frame or shadow.
Glib::RefPtr<Gdk::Pixbuf> CaptureWindow(Gtk::Window& window);

inline constexpr int kScreenshotTolerance = 8;

struct ScreenshotComparison {
    bool same = false;
    // What differed and where the pictures were written; empty when same.
    std::string message;
};

// actualPng against referencePng; outputs go to outputFolder.
ScreenshotComparison CompareScreenshot(const std::string& actualPng, const std::string& referencePng,
                                       const std::string& outputFolder);
// The same comparison against a reference the test made itself, which
// KESTROVA_UPDATE_SCREENSHOTS never replaces.
ScreenshotComparison ComparePictures(const std::string& actualPng, const std::string& referencePng,
                                     const std::string& outputFolder);

} // namespace testsupport
