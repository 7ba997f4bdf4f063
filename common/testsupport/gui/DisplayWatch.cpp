#include "common/testsupport/gui/DisplayWatch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/main.h>
#include <poll.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

namespace testsupport {

struct DisplayWatch::State {
    Display* display = nullptr;
    int damageEvent = 0;
    // The damage object of each window looked at, made once.
    std::map<Window, Damage> damages;
};

namespace {

// A window that went away between the listing and a request answers with an
// error; that is no reason to end the test program.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

std::string TitleOf(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && type == utf8 && format == 8)
        title.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) title = name;
    if (name) XFree(name);
    return title;
}

std::optional<Window> FindMapped(Display* display, const std::string& title)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (TitleOf(display, children[i]) == title) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// The window's pixels as the server holds them, written as PNG; false when the
// window cannot be read (it went away).
bool SavePicture(Display* display, Window window, const std::string& png)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width <= 0 || attributes.height <= 0)
        return false;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    auto shift = [](unsigned long mask) {
        int n = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++n;
        }
        return n;
    };
    const int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
    const auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, attributes.width, attributes.height);
    for (int y = 0; y < attributes.height; ++y) {
        guint8* row = picture->get_pixels() + y * picture->get_rowstride();
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            row[x * 3 + 0] = static_cast<guint8>((pixel & image->red_mask) >> rs);
            row[x * 3 + 1] = static_cast<guint8>((pixel & image->green_mask) >> gs);
            row[x * 3 + 2] = static_cast<guint8>((pixel & image->blue_mask) >> bs);
        }
    }
    XDestroyImage(image);
    picture->save(png, "png");
    return true;
}

} // namespace

DisplayWatch::DisplayWatch(const std::string& display) : m_state(std::make_unique<State>())
{
    // Pictures are made without a display of GTK's own.
    Gtk::Main::init_gtkmm_internals();
    XSetErrorHandler(IgnoreErrors);
    m_state->display = XOpenDisplay(display.c_str());
    if (m_state->display == nullptr) {
        m_problem = "cannot open display " + display;
        return;
    }
    int damageError = 0;
    if (!XDamageQueryExtension(m_state->display, &m_state->damageEvent, &damageError)) {
        m_problem = "the display " + display + " has no DAMAGE extension";
        return;
    }
    // New, mapped and moved top-level windows.
    XSelectInput(m_state->display, DefaultRootWindow(m_state->display), SubstructureNotifyMask);
    XSync(m_state->display, False);
}

DisplayWatch::~DisplayWatch()
{
    if (m_state->display == nullptr) return;
    for (const auto& [window, damage] : m_state->damages) XDamageDestroy(m_state->display, damage);
    XCloseDisplay(m_state->display);
}

bool DisplayWatch::AwaitEvent(std::chrono::steady_clock::time_point deadline)
{
    Display* display = m_state->display;
    while (XPending(display) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) XEventsQueued(display, QueuedAfterReading);
    }
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
    }
    return true;
}

bool DisplayWatch::AwaitShown(const std::string& title, std::chrono::milliseconds bound)
{
    if (!m_problem.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        if (FindMapped(m_state->display, title)) return true;
    } while (AwaitEvent(deadline));
    return false;
}

ScreenshotComparison DisplayWatch::AwaitWindowLike(const std::string& title, const std::string& referencePng,
                                                   const std::string& actualPng, const std::string& outputFolder,
                                                   std::chrono::milliseconds bound)
{
    ScreenshotComparison last;
    last.message = "no window \"" + title + "\" was shown";
    if (!m_problem.empty()) {
        last.message = m_problem;
        return last;
    }
    Display* display = m_state->display;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (const auto window = FindMapped(display, title)) {
            auto [at, made] = m_state->damages.try_emplace(*window, 0);
            if (made) at->second = XDamageCreate(display, *window, XDamageReportNonEmpty);
            // What was drawn up to here is in the picture; later drawing reports again.
            XDamageSubtract(display, at->second, None, None);
            XSync(display, False);
            if (SavePicture(display, *window, actualPng)) {
                last = ComparePictures(actualPng, referencePng, outputFolder);
                if (last.same) return last;
            }
        }
        if (!AwaitEvent(deadline)) return last;
    }
}

} // namespace testsupport
