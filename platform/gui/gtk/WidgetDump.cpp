#include "platform/gui/gtk/WidgetDump.h"

#include <gtkmm.h>

#include <cstdio>
#include <sstream>

namespace plat::gui {

namespace {

std::string Kind(GtkWidget* widget)
{
    std::string kind = G_OBJECT_TYPE_NAME(widget);
    if (kind.rfind("gtkmm__", 0) == 0) kind.erase(0, 7);
    if (kind.rfind("Gtk", 0) == 0) kind.erase(0, 3);
    return kind;
}

// A widget is named when its name is not the one GTK gives it by default (its
// type's name, with or without gtkmm's prefix).
bool Named(GtkWidget* widget, std::string* name)
{
    const char* n = gtk_widget_get_name(widget);
    if (n == nullptr) return false;
    std::string type = G_OBJECT_TYPE_NAME(widget);
    if (n == type) return false;
    if (type.rfind("gtkmm__", 0) == 0 && n == type.substr(7)) return false;
    *name = n;
    return true;
}

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

// A label as shown: a mnemonic's underscore is no text ("__" is one "_").
std::string Visible(const std::string& label, bool underline)
{
    if (!underline) return label;
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_' && i + 1 < label.size()) ++i;
        out.push_back(label[i]);
    }
    return out;
}

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void Describe(Gtk::Widget& w, const std::string& name, std::ostringstream& out, int depth)
{
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << Kind(w.gobj()) << " id=" << name;
    std::string text;
    bool hasText = true;
    if (auto* window = dynamic_cast<Gtk::Window*>(&w)) text = window->get_title();
    else if (auto* label = dynamic_cast<Gtk::Label*>(&w)) text = label->get_text();
    else if (auto* button = dynamic_cast<Gtk::Button*>(&w)) text = Visible(button->get_label(), button->get_use_underline());
    else if (auto* entry = dynamic_cast<Gtk::Entry*>(&w)) text = entry->get_text();
    else if (auto* frame = dynamic_cast<Gtk::Frame*>(&w)) text = frame->get_label();
    else if (auto* view = dynamic_cast<Gtk::TextView*>(&w)) text = view->get_buffer()->get_text();
    else hasText = false;
    if (hasText) out << " text=" << Quote(text);
    out << " sensitive=" << (w.get_sensitive() ? 1 : 0) << " visible=" << (w.get_visible() ? 1 : 0);
    if (auto* toggle = dynamic_cast<Gtk::ToggleButton*>(&w)) out << " checked=" << (toggle->get_active() ? 1 : 0);
    if (auto* bar = dynamic_cast<Gtk::ProgressBar*>(&w)) out << " value=" << Number(bar->get_fraction());
    if (auto* range = dynamic_cast<Gtk::Range*>(&w)) out << " value=" << Number(range->get_value());
    if (auto* spin = dynamic_cast<Gtk::SpinButton*>(&w)) out << " value=" << Number(spin->get_value());
    if (auto* combo = dynamic_cast<Gtk::ComboBoxText*>(&w)) {
        out << " value=" << Quote(combo->get_active_text());
        std::string rows;
        const auto model = combo->get_model();
        for (const auto& row : model->children()) {
            Glib::ustring cell;
            row.get_value(0, cell);
            rows += (rows.empty() ? "" : "|") + std::string(cell);
        }
        out << " rows=" << Quote(rows);
    }
    if (auto* tree = dynamic_cast<Gtk::TreeView*>(&w)) {
        std::string rows;
        if (const auto model = tree->get_model()) {
            for (const auto& row : model->children()) {
                std::string cells;
                for (int c = 0; c < model->get_n_columns(); ++c) {
                    if (model->get_column_type(c) != G_TYPE_STRING) continue;
                    Glib::ustring cell;
                    row.get_value(c, cell);
                    cells += (cells.empty() ? "" : ";") + std::string(cell);
                }
                rows += (rows.empty() ? "" : "|") + cells;
            }
        }
        out << " rows=" << Quote(rows);
    }
    out << '\n';
}

void Walk(GtkWidget* widget, std::ostringstream& out, int depth)
{
    Gtk::Widget* w = Glib::wrap(widget);
    std::string name;
    int childDepth = depth;
    if (Named(widget, &name)) {
        Describe(*w, name, out, depth);
        childDepth = depth + 1;
    }
    if (auto* dialog = dynamic_cast<Gtk::MessageDialog*>(w)) {
        // Its texts live in GTK's own labels: shown as the dialog's message.
        const std::string pad(static_cast<std::size_t>(childDepth) * 2, ' ');
        out << pad << "Label id=message text=" << Quote(dialog->property_text().get_value()) << '\n';
        if (Gtk::ButtonBox* buttons = dynamic_cast<Gtk::ButtonBox*>(dialog->get_action_area())) {
            for (Gtk::Widget* child : buttons->get_children())
                if (auto* b = dynamic_cast<Gtk::Button*>(child))
                    out << pad << "Button id=answer text=" << Quote(Visible(b->get_label(), b->get_use_underline()))
                        << '\n';
        }
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    std::vector<GtkWidget*> children;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
        &children);
    for (GtkWidget* child : children) Walk(child, out, childDepth);
}

} // namespace

std::string DumpWidgets(Gtk::Widget& root)
{
    std::ostringstream out;
    Walk(root.gobj(), out, 0);
    return out.str();
}

} // namespace plat::gui
