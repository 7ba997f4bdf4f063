#include "platform/window/simapp/Description.h"

#include <charconv>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace plat::window::simapp {

namespace {

constexpr std::size_t kMaxLines = 4096;
constexpr std::size_t kMaxControls = 256;
constexpr std::size_t kMaxMenuItems = 1024;

std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> f;
    for (;;) {
        const std::size_t tab = line.find('\t');
        f.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return f;
        line.remove_prefix(tab + 1);
    }
}

bool Number(std::string_view text, int* value, int min, int max)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && *value >= min && *value <= max;
}

bool Rect(const std::vector<std::string_view>& f, std::size_t at, RECT* r)
{
    int x = 0, y = 0, w = 0, h = 0;
    if (!Number(f[at], &x, 0, 10000) || !Number(f[at + 1], &y, 0, 10000) || !Number(f[at + 2], &w, 1, 10000) ||
        !Number(f[at + 3], &h, 1, 10000))
        return false;
    *r = {x, y, x + w, y + h};
    return true;
}

bool CommandOf(std::string_view text, Command* c)
{
    if (text == "saveas") *c = Command::SaveAs;
    else if (text == "exit") *c = Command::Exit;
    else if (text == "close") *c = Command::Close;
    else if (text == "hang") *c = Command::Hang;
    else if (text == "none") *c = Command::None;
    else return false;
    return true;
}

// Puts an item at its path, making the submenus on the way.
bool AddMenuItem(std::vector<MenuItem>& bar, std::string_view path, UINT id, std::size_t* count)
{
    std::vector<MenuItem>* level = &bar;
    for (int depth = 0;; ++depth) {
        if (depth >= 8) return false;
        const std::size_t arrow = path.find("->");
        const std::u16string name = Utf8ToUtf16(path.substr(0, arrow));
        if (name.empty() || name.size() > 255) return false;
        if (arrow == std::string_view::npos) {
            if (++*count > kMaxMenuItems) return false;
            MenuItem item;
            if (name == u"-")
                item.separator = true;
            else {
                item.text = name;
                item.id = id;
            }
            level->push_back(item);
            return true;
        }
        path.remove_prefix(arrow + 2);
        MenuItem* sub = nullptr;
        for (MenuItem& m : *level)
            if (!m.separator && m.text == name && (m.submenu != 0 || !m.items.empty())) sub = &m;
        if (sub == nullptr) {
            if (++*count > kMaxMenuItems) return false;
            MenuItem m;
            m.text = name;
            m.submenu = 1; // a submenu; its handle comes when the window is made
            level->push_back(m);
            sub = &level->back();
        }
        level = &sub->items;
    }
}

} // namespace

DWORD ParseDescription(std::string_view text, Description* description, std::size_t* errorLine, std::string* why)
{
    Description d;
    bool haveWindow = false;
    std::size_t number = 0, menuItems = 0;
    auto fail = [&](const std::string& reason) {
        if (errorLine) *errorLine = number;
        if (why) *why = reason;
        return ERROR_INVALID_DATA;
    };
    while (!text.empty()) {
        ++number;
        if (number > kMaxLines) return fail("too many lines");
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        if (Utf16ToUtf8(Utf8ToUtf16(line)) != line) return fail("not UTF-8");
        const std::vector<std::string_view> f = Fields(line);
        const std::string_view key = f[0];
        if (!haveWindow && key != "window") return fail("the window comes first");
        if (key == "window") {
            if (haveWindow) return fail("a second window");
            if (f.size() != 4) return fail("window needs a class, a title and what close does");
            d.className = Utf8ToUtf16(f[1]);
            d.title = Utf8ToUtf16(f[2]);
            if (d.className.empty() || d.className.size() > kMaxClassName) return fail("not a class name");
            if (d.title.size() > kMaxTitle) return fail("the title is too long");
            if (f[3] == "exit") d.onClose = OnClose::Exit;
            else if (f[3] == "ignore") d.onClose = OnClose::Ignore;
            else if (f[3] == "ask") d.onClose = OnClose::Ask;
            else return fail("close is exit, ignore or ask");
            haveWindow = true;
        } else if (key == "edit" || key == "button") {
            const bool button = key == "button";
            const std::size_t need = button ? 7 : 6;
            if (f.size() != need && !(button && f.size() == 8 && f[7] == "default"))
                return fail(std::string(key) + " has the wrong fields");
            if (d.controls.size() >= kMaxControls) return fail("too many controls");
            Control c;
            c.className = button ? u"Button" : u"Edit";
            if (!Number(f[1], &c.id, 1, 65535)) return fail("not a control id");
            for (const Control& other : d.controls)
                if (other.id == c.id) return fail("a control id twice");
            if (button) {
                c.text = Utf8ToUtf16(f[2]);
                if (c.text.size() > kMaxTitle) return fail("the text is too long");
            }
            if (!Rect(f, button ? 3 : 2, &c.rect)) return fail("not a rectangle");
            c.isDefault = f.size() == 8;
            d.controls.push_back(c);
        } else if (key == "menu") {
            if (f.size() != 4) return fail("menu needs a path, an id and a command");
            int id = 0;
            MenuCommand command;
            if (!Number(f[2], &id, 0, 65535)) return fail("not a command id");
            if (!CommandOf(f[3], &command.command)) return fail("unknown command");
            if (!AddMenuItem(d.menu, f[1], static_cast<UINT>(id), &menuItems)) return fail("not a menu path");
            command.id = static_cast<UINT>(id);
            d.commands.push_back(command);
        } else {
            return fail("unknown line");
        }
    }
    if (!haveWindow) return fail("no window");
    *description = std::move(d);
    return ERROR_SUCCESS;
}

std::string_view EditorDescription()
{
    return "# The built-in editor.\n"
           "window\tSimEditor\tUntitled - Editor\task\n"
           "edit\t15\t0\t0\t800\t560\n"
           "menu\t&File->Save &As...\t101\tsaveas\n"
           "menu\t&File->-\t0\tnone\n"
           "menu\t&File->E&xit\t102\texit\n"
           "menu\t&Help->&About Editor\t201\tnone\n";
}

} // namespace plat::window::simapp
