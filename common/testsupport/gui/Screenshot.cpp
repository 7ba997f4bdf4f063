#include "common/testsupport/gui/Screenshot.h"

#include <gtkmm.h>

#include "platform/gui/gtk/WindowCapture.h"

#include <cstdlib>
#include <filesystem>

namespace testsupport {

void WaitForFirstFrame(Gtk::Window& window) { plat::gui::WaitForFirstFrame(window); }

Glib::RefPtr<Gdk::Pixbuf> CaptureWindow(Gtk::Window& window) { return plat::gui::CaptureWindow(window); }

namespace {

Glib::RefPtr<Gdk::Pixbuf> Load(const std::string& path)
{
    try {
        return Gdk::Pixbuf::create_from_file(path);
    } catch (const Glib::Error&) {
        return {};
    }
}

// Every pixel as RGBA.
Glib::RefPtr<Gdk::Pixbuf> WithAlpha(const Glib::RefPtr<Gdk::Pixbuf>& p) { return p->add_alpha(false, 0, 0, 0); }

} // namespace

ScreenshotComparison CompareScreenshot(const std::string& actualPng, const std::string& referencePng,
                                       const std::string& outputFolder)
{
    namespace fs = std::filesystem;
    // A test process has no display: gtkmm's wrappers are set up without one.
    Gtk::Main::init_gtkmm_internals();
    ScreenshotComparison result;
    const char* update = std::getenv("KESTROVA_UPDATE_SCREENSHOTS");
    if (update && std::string(update) == "1") {
        fs::copy_file(actualPng, referencePng, fs::copy_options::overwrite_existing);
        result.same = true;
        return result;
    }
    return ComparePictures(actualPng, referencePng, outputFolder);
}

ScreenshotComparison ComparePictures(const std::string& actualPng, const std::string& referencePng,
                                     const std::string& outputFolder)
{
    namespace fs = std::filesystem;
    Gtk::Main::init_gtkmm_internals();
    ScreenshotComparison result;
    const auto actualPicture = Load(actualPng);
    if (!actualPicture) {
        result.message = "no picture in " + actualPng;
        return result;
    }
    const auto actual = WithAlpha(actualPicture);
    const auto referencePicture = Load(referencePng);
    const std::string stem = fs::path(referencePng).stem().string();
    const std::string actualOut = outputFolder + "/" + stem + ".actual.png";
    const std::string diffOut = outputFolder + "/" + stem + ".diff.png";
    if (!referencePicture) {
        actual->save(actualOut, "png");
        result.message = "no reference " + referencePng + "; the picture is in " + actualOut +
                         " (KESTROVA_UPDATE_SCREENSHOTS=1 writes it as the reference)";
        return result;
    }
    const auto reference = WithAlpha(referencePicture);
    if (actual->get_width() != reference->get_width() || actual->get_height() != reference->get_height()) {
        actual->save(actualOut, "png");
        result.message = "size " + std::to_string(actual->get_width()) + "x" + std::to_string(actual->get_height()) +
                         ", reference " + std::to_string(reference->get_width()) + "x" +
                         std::to_string(reference->get_height()) + "; the picture is in " + actualOut;
        return result;
    }
    const int w = actual->get_width(), h = actual->get_height();
    const auto diff = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, w, h);
    long differing = 0;
    for (int y = 0; y < h; ++y) {
        const guint8* a = actual->get_pixels() + y * actual->get_rowstride();
        const guint8* r = reference->get_pixels() + y * reference->get_rowstride();
        guint8* d = diff->get_pixels() + y * diff->get_rowstride();
        for (int x = 0; x < w; ++x) {
            bool differs = false;
            for (int c = 0; c < 4; ++c)
                if (std::abs(int(a[x * 4 + c]) - int(r[x * 4 + c])) > kScreenshotTolerance) differs = true;
            differing += differs ? 1 : 0;
            // Differing pixels in red over a faded copy of the reference.
            d[x * 4 + 0] = differs ? 255 : static_cast<guint8>(191 + r[x * 4 + 0] / 4);
            d[x * 4 + 1] = differs ? 0 : static_cast<guint8>(191 + r[x * 4 + 1] / 4);
            d[x * 4 + 2] = differs ? 0 : static_cast<guint8>(191 + r[x * 4 + 2] / 4);
            d[x * 4 + 3] = 255;
        }
    }
    if (differing == 0) {
        // What an earlier comparison against this reference left is no longer true.
        std::error_code none;
        fs::remove(actualOut, none);
        fs::remove(diffOut, none);
        result.same = true;
        return result;
    }
    actual->save(actualOut, "png");
    diff->save(diffOut, "png");
    result.message = std::to_string(differing) + " pixels differ; the picture is in " + actualOut +
                     ", the differences in " + diffOut;
    return result;
}

} // namespace testsupport
