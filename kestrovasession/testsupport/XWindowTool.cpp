// kestrova_xwindow: what a person sees of another program's top-level window on
// an X display, for the end-to-end tests that start the agent as the session
// does (its window is the agent's, not the test's).
//
//   kestrova_xwindow <display> wait <title> <seconds>
//       once a shown window of that title has drawn itself (its picture is not
//       one colour), prints "<x> <y> <width> <height>" of it on the screen;
//       status 1 when none has within the seconds
//   kestrova_xwindow <display> shot <title> <png>
//       writes the window's own pixels (no frame: the tests run no window manager)
//   kestrova_xwindow <display> click <title> <x> <y>
//       moves the pointer to that point of the window and clicks the left
//       button there, as a person's mouse does (XTest)
//   kestrova_xwindow <display> key <keysym>
//       presses and lets go the key (e.g. Shift_L), as a person's keyboard
//       does (XTest), whichever window has the focus
//
// The wait sleeps on the display's connection: the window's creation, mapping
// and drawing (XDamage) wake it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Found {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

std::string TitleOf(Display* display, Window window)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && type == utf8) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

std::optional<Found> FindWindow(Display* display, const std::string& title)
{
    const Window root = DefaultRootWindow(display);
    Window rootOut = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootOut, &parent, &children, &count)) return std::nullopt;
    std::optional<Found> found;
    // The topmost first: the last child is on top.
    for (unsigned int i = count; i-- > 0 && !found;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (TitleOf(display, children[i]) != title) continue;
        Found f;
        f.window = children[i];
        f.width = attributes.width;
        f.height = attributes.height;
        Window child = 0;
        XTranslateCoordinates(display, children[i], root, 0, 0, &f.x, &f.y, &child);
        found = f;
    }
    if (children != nullptr) XFree(children);
    return found;
}

// The window's pixels as RGB rows; empty when they cannot be read.
std::vector<unsigned char> Pixels(Display* display, const Found& f)
{
    std::vector<unsigned char> rgb;
    XImage* image = XGetImage(display, f.window, 0, 0, static_cast<unsigned>(f.width), static_cast<unsigned>(f.height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return rgb;
    auto shiftOf = [](unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    };
    const int rs = shiftOf(image->red_mask), gs = shiftOf(image->green_mask), bs = shiftOf(image->blue_mask);
    rgb.reserve(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 3);
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            rgb.push_back(static_cast<unsigned char>((p & image->red_mask) >> rs));
            rgb.push_back(static_cast<unsigned char>((p & image->green_mask) >> gs));
            rgb.push_back(static_cast<unsigned char>((p & image->blue_mask) >> bs));
        }
    }
    XDestroyImage(image);
    return rgb;
}

bool Drawn(const std::vector<unsigned char>& rgb)
{
    for (std::size_t i = 3; i + 2 < rgb.size(); i += 3) {
        if (rgb[i] != rgb[0] || rgb[i + 1] != rgb[1] || rgb[i + 2] != rgb[2]) return true;
    }
    return false;
}

int Wait(Display* display, const std::string& title, int seconds)
{
    int damageEvent = 0, damageError = 0;
    const bool damage = XDamageQueryExtension(display, &damageEvent, &damageError);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Window watched = 0;
    for (;;) {
        if (const auto f = FindWindow(display, title)) {
            if (f->window != watched && damage) {
                XDamageCreate(display, f->window, XDamageReportNonEmpty);
                watched = f->window;
            }
            if (Drawn(Pixels(display, *f))) {
                std::printf("%d %d %d %d\n", f->x, f->y, f->width, f->height);
                return 0;
            }
        }
        XFlush(display);
        while (XPending(display) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return 1;
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        // Whatever came (a window made, shown, renamed or drawn): look again.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (damage && event.type == damageEvent + XDamageNotify) {
                const auto* notice = reinterpret_cast<XDamageNotifyEvent*>(&event);
                XDamageSubtract(display, notice->damage, None, None);
            }
        }
    }
}

int Shot(Display* display, const std::string& title, const std::string& png)
{
    const auto f = FindWindow(display, title);
    if (!f) return 1;
    std::vector<unsigned char> rgb = Pixels(display, *f);
    if (rgb.empty()) return 1;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, f->width, f->height);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < f->height; ++y) {
        for (int x = 0; x < f->width * 3; ++x)
            pixels[y * stride + x] = rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(f->width) * 3 +
                                         static_cast<std::size_t>(x)];
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
    if (error != nullptr) {
        std::fprintf(stderr, "kestrova_xwindow: %s\n", error->message);
        g_error_free(error);
    }
    g_object_unref(pixbuf);
    return saved ? 0 : 1;
}

int Click(Display* display, const std::string& title, int x, int y)
{
    const auto f = FindWindow(display, title);
    if (!f) return 1;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) return 1;
    XTestFakeMotionEvent(display, DefaultScreen(display), f->x + x, f->y + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    return 0;
}

int Key(Display* display, const std::string& name)
{
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) return 1;
    const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
    if (key == 0) return 1;
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XSync(display, False);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: kestrova_xwindow <display> wait|shot|click <title> ... | key <keysym>\n");
        return 2;
    }
    Display* display = XOpenDisplay(argv[1]);
    if (display == nullptr) {
        std::fprintf(stderr, "kestrova_xwindow: cannot open display %s\n", argv[1]);
        return 2;
    }
    const std::string command = argv[2], title = argv[3];
    int status = 2;
    if (command == "wait" && argc == 5) status = Wait(display, title, std::atoi(argv[4]));
    if (command == "shot" && argc == 5) status = Shot(display, title, argv[4]);
    if (command == "key" && argc == 4) status = Key(display, argv[3]);
    if (command == "click" && argc == 6) status = Click(display, title, std::atoi(argv[4]), std::atoi(argv[5]));
    XCloseDisplay(display);
    return status;
}
