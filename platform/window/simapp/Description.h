#pragma once
// The description simapp runs: UTF-8 lines of tab-separated fields; empty lines
// and lines that begin with "#" are skipped.
//     window<TAB><class><TAB><title><TAB><on close: exit|ignore|ask>
//     edit<TAB><control id><TAB><x><TAB><y><TAB><width><TAB><height>
//     button<TAB><control id><TAB><text><TAB><x><TAB><y><TAB><width><TAB><height>[<TAB>default]
//     menu<TAB><path><TAB><command id><TAB><command>
// One window, first. A menu path names its items from the bar down, joined by
// "->" ("&File->Save &As..."); an item named "-" is a separator. Commands:
//     saveas   the "Save As" dialog, whose OK saves the edit control's text
//              (UTF-8) to the file named in it
//     exit     the application ends
//     close    the dialog open closes
//     hang     the application stops pumping (a hung application)
//     none     nothing
// "ask" on close asks "Save changes?" in a dialog of class "#32770" (Yes saves
// as, No exits, Cancel returns).
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/WindowList.h"

namespace plat::window::simapp {

enum class OnClose { Exit, Ignore, Ask };
enum class Command { None, SaveAs, Exit, Close, Hang };

struct Control {
    std::u16string className; // "Edit" or "Button"
    int id = 0;
    std::u16string text;
    RECT rect;
    bool isDefault = false;
};

struct MenuCommand {
    UINT id = 0;
    Command command = Command::None;
};

struct Description {
    std::u16string className;
    std::u16string title;
    OnClose onClose = OnClose::Exit;
    std::vector<Control> controls;
    std::vector<MenuItem> menu;
    std::vector<MenuCommand> commands;
};

// ERROR_SUCCESS with the description; ERROR_INVALID_DATA with the one-based
// number of the first line that cannot be read and why.
DWORD ParseDescription(std::string_view text, Description* description, std::size_t* errorLine, std::string* why);

// The built-in "editor".
std::string_view EditorDescription();

} // namespace plat::window::simapp
