#pragma once
// The named widgets of a window as text, one line each, indented by their
// nesting among named widgets:
//   <kind> id=<name> text="..." sensitive=1 visible=1 [checked=0] [value=...] [rows="a|b"]
// A view names each widget by its control id (Gtk::Widget::set_name); unnamed
// widgets (GTK's inner boxes and containers) are left out but their named
// children kept, and kinds lose GTK's and gtkmm's prefixes ("Button", not
// "gtkmm__GtkButton"), so a dump survives a GTK update. A message dialog's own
// texts are shown under the id "message"; a text view's text is its buffer's.
// Line ends and tabs in a text are written as \n, \r and \t.
#include <string>

namespace Gtk {
class Widget;
}

namespace plat::gui {

std::string DumpWidgets(Gtk::Widget& root);

} // namespace plat::gui
