#pragma once
// The lines below a window's line in the window list: what a window has beyond
// handle, process, visibility, class and title. Each begins with a tab and a key:
//     <TAB>parent<TAB><handle>          <TAB>thread<TAB><id>
//     <TAB>base<TAB><class>             <TAB>style<TAB><0x bits>
//     <TAB>rect<TAB><l><TAB><t><TAB><r><TAB><b>
//     <TAB>id<TAB><control id>          <TAB>check<TAB><0|1|2>
//     <TAB>item<TAB><selected 0|1><TAB><focused 0|1><TAB><text>
//     <TAB>acc<TAB><role><TAB><0x state><TAB><name><TAB><value>
//     <TAB>menu<TAB><handle>
//     <TAB>mi<TAB><depth><TAB><id><TAB><flags: -, s separator, c checked><TAB><submenu handle|0><TAB><text>
//     <TAB>served<TAB><process start, clock ticks since boot>
// Only what differs from the default is written. Menu items come in order, each
// submenu's items right after it one level deeper. Texts are escaped as the
// class and title are.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/WindowList.h"

namespace plat::window::detail {

std::string EscapeText(std::u16string_view text);
bool UnescapeText(std::string_view text, std::u16string* out);

void WriteAttributes(const WindowRecord& window, std::string* out);

// Reads attribute lines into one window; false for a line it cannot take.
class AttributeReader {
public:
    explicit AttributeReader(WindowRecord* window) : m_window(window), m_menus{&window->menuItems} {}
    // `line` without its leading tab.
    bool Read(std::string_view line);

private:
    WindowRecord* m_window;
    std::vector<std::vector<MenuItem>*> m_menus;
};

// The whole table file: ERROR_SUCCESS with its windows and desktop state, or
// ERROR_INVALID_DATA.
DWORD ParseWindowTable(std::string_view text, std::vector<WindowRecord>* windows, DesktopState* desktop);

// The caller's table as read, shared with later readers of this process until
// the file changes (a change by any process is seen by the next read); the
// errors of ReadDesktop.
struct WindowTable {
    std::vector<WindowRecord> windows;
    DesktopState desktop;
};
DWORD ReadSharedTable(std::shared_ptr<const WindowTable>* table);

// The standard control a window is, by its base class (a superclassed control
// keeps its base's behaviour).
enum class Kind { Other, Button, Edit, Static, Combo, List, ListView, Dialog };
Kind KindOf(const WindowRecord& w);

// The longest list of items and of menu items a window keeps.
inline constexpr std::size_t kMaxItems = 65536;
// Submenus nest no deeper.
inline constexpr std::size_t kMaxMenuDepth = 16;

} // namespace plat::window::detail
