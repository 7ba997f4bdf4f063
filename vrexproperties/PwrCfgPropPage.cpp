#include "vrexproperties/PwrCfgPropPage.h"

#include <gtkmm.h>

#include <algorithm>

#include <string>

#include "common/IntlHelper/CultureHelper.h"
#include "platform/base/Text.h"
#include "platform/gui/Shell.h"

namespace {

// The template's font (MS Sans Serif 8) is 6 pixels wide on average: the
// list's column widths, given in pixels, were made for it.
constexpr int kTemplateCharWidth = 6;

Glib::ustring U8(const std::u16string& text) { return plat::Utf16ToUtf8(text); }

// The page's message boxes are the sheet's: this library's own shell hands them
// to the frame the page lives in.
class CFrameShell final : public plat::gui::RecordingShell {
public:
    void SetFrame(plat::gui::IPropertySheetFrame* frame) { m_frame = frame; }
    int MessageBox(plat::gui::HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) override
    {
        if (m_frame == nullptr) return RecordingShell::MessageBox(owner, text, caption, type);
        return m_frame->MessageBox(text, caption, type);
    }

private:
    plat::gui::IPropertySheetFrame* m_frame = nullptr;
};

CFrameShell& FrameShell()
{
    static CFrameShell shell;
    return shell;
}

class CColumns : public Gtk::TreeModel::ColumnRecord {
public:
    explicit CColumns(int count)
    {
        m_text.resize(static_cast<std::size_t>(count));
        for (auto& c : m_text) add(c);
    }
    std::vector<Gtk::TreeModelColumn<Glib::ustring>> m_text;
};

} // namespace

class CPwrCfgPropPageView : public Gtk::Fixed {
public:
    CPwrCfgPropPageView(CPwrCfgPropPageModel& model, HPROPSHEETPAGE page, plat::gui::IPropertySheetFrame* sheet)
        : m_model(model), m_page(page), m_sheet(sheet)
    {
        MeasureFont();
        set_name(std::to_string(IDD_PWRCFG_PROPPAGE));
        set_size_request(X(254), Y(194));
        m_scheduleLabel.set_name("IDC_STATIC");
        m_settingsLabel.set_name("IDC_STATIC");
        m_scheduleLabel.set_xalign(0);
        m_settingsLabel.set_xalign(0);
        put(m_scheduleLabel, X(7), Y(7));
        m_scheduleLabel.set_size_request(X(33), Y(8));
        put(m_settingsLabel, X(7), Y(80));
        m_settingsLabel.set_size_request(X(50), Y(8));
        MakeList(m_schedule, m_scheduleFrame, m_scheduleColumns, IDC_SCHEDULE_LIST, 7, 17, 240, 57,
                 {{IDS_COLUMN_WHEN, 100}, {IDS_COLUMN_ACTION, 175}, {IDS_COLUMN_OVERRIDE, 75}});
        MakeList(m_settings, m_settingsFrame, m_settingsColumns, IDC_SETTINGS_LIST, 7, 90, 240, 59,
                 {{IDS_COLUMN_NAME, 100},
                  {IDS_COLUMN_MONITOR, 62},
                  {IDS_COLUMN_DISK, 62},
                  {IDS_COLUMN_STANDBY, 62},
                  {IDS_COLUMN_HIBERNATE, 62}});
        m_override.set_name(std::to_string(IDC_OVERRIDE_CHECK));
        m_override.set_size_request(X(240), Y(15));
        // The text wraps inside the box's rectangle rather than run past the page.
        if (auto* label = dynamic_cast<Gtk::Label*>(m_override.get_child())) {
            label->set_line_wrap(true);
            label->set_max_width_chars(1);
            label->set_xalign(0);
        }
        m_override.set_sensitive(false);
        put(m_override, X(7), Y(165));
        m_override.signal_toggled().connect([this] {
            if (m_updating) return;
            m_model.OnOverrideClicked(m_override.get_active());
            plat::gui::PropSheet_Changed(m_sheet, m_page);
        });
        Update();
    }

    ~CPwrCfgPropPageView() override
    {
        // The sheet may go with this page: its boxes go back to the headless shell.
        FrameShell().SetFrame(nullptr);
    }

    // The model's state in the widgets.
    void Update()
    {
        m_updating = true;
        Fill(m_schedule, *m_scheduleColumns, m_model.ScheduleRows().size(), [&](std::size_t i) {
            const ScheduleRow& r = m_model.ScheduleRows()[i];
            return std::vector<std::u16string>{r.When, r.Action, r.Override};
        });
        Fill(m_settings, *m_settingsColumns, m_model.SettingsRows().size(), [&](std::size_t i) {
            const SettingsRow& r = m_model.SettingsRows()[i];
            return std::vector<std::u16string>{r.Name, r.Monitor, r.Disk, r.Standby, r.Hibernate};
        });
        m_schedule.set_sensitive(m_model.ListsEnabled());
        m_settings.set_sensitive(m_model.ListsEnabled());
        m_override.set_visible(m_model.OverrideVisible());
        m_override.set_no_show_all(!m_model.OverrideVisible());
        m_override.set_sensitive(m_model.OverrideEnabled());
        m_override.set_active(m_model.OverrideChecked());
        m_updating = false;
    }

private:
    struct Column {
        std::uint32_t title;
        int width;
    };

    // Dialog units follow the font the page is drawn in, as Windows maps a
    // template: a unit is a quarter of its average character wide and an eighth
    // of its height high.
    void MeasureFont()
    {
        int width = 0, height = 0;
        create_pango_layout("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")->get_pixel_size(width, height);
        m_charWidth = std::max(1, (width / 26 + 1) / 2);
        m_charHeight = std::max(1, height);
    }
    int X(int units) const { return units * m_charWidth / 4; }
    int Y(int units) const { return units * m_charHeight / 8; }
    int ColumnWidth(int templatePixels) const { return templatePixels * m_charWidth / kTemplateCharWidth; }

    void MakeList(Gtk::TreeView& list, Gtk::ScrolledWindow& frame, std::unique_ptr<CColumns>& columns, int id, int x,
                  int y, int width, int height, std::vector<Column> spec)
    {
        columns = std::make_unique<CColumns>(static_cast<int>(spec.size()));
        list.set_model(Gtk::ListStore::create(*columns));
        for (std::size_t i = 0; i < spec.size(); ++i) {
            auto* renderer = Gtk::manage(new Gtk::CellRendererText());
            renderer->property_ellipsize() = Pango::ELLIPSIZE_END;
            auto* column = Gtk::manage(new Gtk::TreeViewColumn(U8(GetResourceString(spec[i].title)), *renderer));
            column->add_attribute(renderer->property_text(), columns->m_text[i]);
            column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
            column->set_fixed_width(ColumnWidth(spec[i].width));
            column->set_resizable(true);
            column->set_alignment(0.0);
            list.append_column(*column);
        }
        list.set_name(std::to_string(id));
        list.set_sensitive(false);
        frame.set_shadow_type(Gtk::SHADOW_IN);
        frame.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
        frame.add(list);
        frame.set_size_request(X(width), Y(height));
        put(frame, X(x), Y(y));
    }

    template <class Row>
    void Fill(Gtk::TreeView& list, CColumns& columns, std::size_t count, Row row)
    {
        auto store = Glib::RefPtr<Gtk::ListStore>::cast_dynamic(list.get_model());
        store->clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<std::u16string> cells = row(i);
            Gtk::TreeModel::Row r = *store->append();
            for (std::size_t c = 0; c < cells.size(); ++c) r[columns.m_text[c]] = U8(cells[c]);
        }
    }

    CPwrCfgPropPageModel& m_model;
    HPROPSHEETPAGE m_page;
    plat::gui::IPropertySheetFrame* m_sheet;
    bool m_updating = false;
    int m_charWidth = kTemplateCharWidth;
    int m_charHeight = 13;
    Gtk::Label m_scheduleLabel{"Schedule:"};
    Gtk::Label m_settingsLabel{"Power Settings:"};
    Gtk::ScrolledWindow m_scheduleFrame;
    Gtk::ScrolledWindow m_settingsFrame;
    Gtk::TreeView m_schedule;
    Gtk::TreeView m_settings;
    std::unique_ptr<CColumns> m_scheduleColumns;
    std::unique_ptr<CColumns> m_settingsColumns;
    Gtk::CheckButton m_override{"Do not allow Kestrova to change my Windows Power Scheme settings"};
};

CPwrCfgPropPage::CPwrCfgPropPage(std::unique_ptr<IVrexConnection> connection, const CWindowsLocaleTag& locale)
    : m_connection(std::move(connection)), m_model(*m_connection, locale)
{
    m_description.dwFlags = plat::gui::PSP_USETITLE;
    m_description.pszTitle = u"Kestrova";
    m_description.pfnBuild = &CPwrCfgPropPage::Build;
    m_description.pfnNotify = &CPwrCfgPropPage::Notify;
    m_description.lParam = reinterpret_cast<std::intptr_t>(this);
}

CPwrCfgPropPage::~CPwrCfgPropPage() = default;

Gtk::Widget* CPwrCfgPropPage::Build(HPROPSHEETPAGE page, plat::gui::IPropertySheetFrame* sheet, std::intptr_t lParam)
{
    auto* self = reinterpret_cast<CPwrCfgPropPage*>(lParam);
    FrameShell().SetFrame(sheet);
    plat::gui::SetDesktopShell(&FrameShell());
    return new CPwrCfgPropPageView(self->m_model, page, sheet);
}

plat::gui::LRESULT CPwrCfgPropPage::Notify(const plat::gui::PSHNOTIFY& notify)
{
    auto* self = reinterpret_cast<CPwrCfgPropPage*>(notify.lParam);
    auto* view = notify.page ? dynamic_cast<CPwrCfgPropPageView*>(notify.page->Widget()) : nullptr;
    FrameShell().SetFrame(notify.sheet);
    switch (notify.code) {
    case plat::gui::PSN_SETACTIVE:
        self->m_model.Refresh();
        if (view) view->Update();
        return 0;
    case plat::gui::PSN_APPLY:
        self->m_model.OnApply();
        if (view) view->Update();
        return plat::gui::PSNRET_NOERROR;
    default: return 0;
    }
}
