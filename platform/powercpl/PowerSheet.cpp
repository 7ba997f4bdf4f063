#include "platform/powercpl/PowerSheet.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/base/PlatformLog.h"
#include "platform/base/Text.h"
#include "platform/com/ClassTable.h"
#include "platform/files/TrustedFile.h"
#include "platform/gui/Shell.h"
#include "platform/registry/Registry.h"

namespace plat::powercpl {
namespace {

void Refused(const std::u16string& name, const std::string& what)
{
    PlatformLog(PlatformLogLevel::Warning,
                "kpowercpl: the property-sheet handler " + Utf16ToUtf8(name) + " is not loaded: " + what);
}

std::u16string ReadSz(HKEY root, const std::u16string& key, std::u16string_view value, LONG* error)
{
    RegKey k;
    *error = k.Open(root, key, KEY_QUERY_VALUE);
    if (*error != ERROR_SUCCESS) return {};
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    *error = RegQueryValueBytes(k, value, &type, &data);
    if (*error != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        *error = static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        return {};
    }
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        text.push_back(c);
    }
    return text;
}

} // namespace

CPowerSheet::CPowerSheet()
{
    set_name("PowerOptions");
    set_title("Power Options Properties");
    set_resizable(false);
    m_notebook.set_name("notebook");
    get_content_area()->pack_start(m_notebook, Gtk::PACK_EXPAND_WIDGET);
    m_ok = add_button("OK", 1);
    m_cancel = add_button("Cancel", 2);
    m_apply = add_button("_Apply", 3);
    m_apply->set_use_underline(true);
    m_ok->set_name("1");
    m_cancel->set_name("2");
    m_apply->set_name("12321"); // ID_APPLY_NOW
    m_apply->set_sensitive(false);
    m_ok->signal_clicked().connect([this] { Ok(); });
    m_cancel->signal_clicked().connect([this] { Cancel(); });
    m_apply->signal_clicked().connect([this] { Apply(); });
    signal_delete_event().connect([this](GdkEventAny*) {
        Cancel();
        return true;
    });
    m_notebook.signal_switch_page().connect([this](Gtk::Widget*, guint index) {
        if (m_started && !m_closed) Activate(static_cast<int>(index));
    });
}

CPowerSheet::~CPowerSheet() { Close(); }

std::size_t CPowerSheet::LoadHandlers()
{
    RegKey handlers;
    if (handlers.Open(HKEY_LOCAL_MACHINE, kPowerHandlersKey, KEY_READ) != ERROR_SUCCESS) return 0;
    std::vector<std::u16string> names;
    std::u16string name;
    for (DWORD i = 0; RegEnumKeyEx(handlers, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
    for (const std::u16string& n : names) {
        LONG error = ERROR_SUCCESS;
        std::u16string clsid = ReadSz(handlers, n, u"", &error);
        // A handler key may be named by its class instead.
        if (clsid.empty()) clsid = n;
        LoadHandler(n, clsid);
    }
    return m_pages.size();
}

void CPowerSheet::LoadHandler(const std::u16string& name, const std::u16string& clsidText)
{
    CLSID clsid{};
    if (FAILED(CLSIDFromString(clsidText, &clsid))) {
        Refused(name, "its class \"" + Utf16ToUtf8(clsidText) + "\" is no class id");
        return;
    }
    const std::u16string canonical = GuidToString(clsid);
    LONG error = ERROR_SUCCESS;
    ReadSz(HKEY_LOCAL_MACHINE, kApprovedKey, canonical, &error);
    if (error != ERROR_SUCCESS) {
        Refused(name, "its class " + Utf16ToUtf8(canonical) + " is not approved");
        return;
    }
    const std::string path =
        Utf16ToUtf8(ReadSz(HKEY_CLASSES_ROOT, u"CLSID\\" + canonical + u"\\InProcServer32", u"", &error));
    if (error != ERROR_SUCCESS || path.empty() || path[0] != '/') {
        Refused(name, "its class " + Utf16ToUtf8(canonical) + " names no library by its full path");
        return;
    }
    files::TrustedFile file = files::TrustedFile::Open(path);
    if (!file.Trusted()) {
        Refused(name, path + " is not trusted: " + Utf16ToUtf8(file.Reason()));
        return;
    }
    // The library checked is the library loaded: through its open descriptor.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.Descriptor());
    LoadedHandler handler;
    handler.name = name;
    handler.path = path;
    handler.module = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handler.module == nullptr) {
        const char* why = ::dlerror();
        Refused(name, path + " could not be loaded: " + (why ? why : "unknown error"));
        return;
    }
    auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(::dlsym(handler.module, "DllGetClassObject"));
    CComPtr<IClassFactory> factory;
    CComPtr<IShellExtInit> init;
    HRESULT hr = getClassObject ? getClassObject(clsid, IClassFactory::kIID, factory.ReceiveVoid()) : E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IShellExtInit::kIID, init.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = init->Initialize(nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr)) hr = init.QueryInterface(handler.extension);
    if (SUCCEEDED(hr)) hr = handler.extension->AddPages(&CPowerSheet::AddPage, reinterpret_cast<std::intptr_t>(this));
    init = nullptr;
    factory = nullptr;
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        Refused(name, path + " failed to add its pages: " + code);
        handler.extension = nullptr;
    }
    m_handlers.push_back(std::move(handler));
}

BOOL CPowerSheet::AddPage(HPROPSHEETPAGE page, std::intptr_t lParam)
{
    auto* self = reinterpret_cast<CPowerSheet*>(lParam);
    if (page == nullptr || self->m_closed) return 0;
    Gtk::Widget* widget = page->Build(self);
    if (widget == nullptr) return 0;
    self->m_pages.push_back(page);
    self->m_notebook.append_page(*widget, Utf16ToUtf8(page->Title()));
    return 1;
}

void CPowerSheet::Start()
{
    show_all_children();
    m_started = true;
    if (!m_pages.empty()) Activate(m_notebook.get_current_page() < 0 ? 0 : m_notebook.get_current_page());
}

void CPowerSheet::Activate(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_pages.size()) return;
    HPROPSHEETPAGE page = m_pages[static_cast<std::size_t>(index)];
    m_activated.insert(page);
    page->Notify(gui::PSN_SETACTIVE, this);
}

bool CPowerSheet::SendApply()
{
    for (HPROPSHEETPAGE page : m_pages)
        if (m_activated.count(page) && page->Notify(gui::PSN_APPLY, this) == gui::PSNRET_INVALID) return false;
    m_changed.clear();
    m_apply->set_sensitive(false);
    return true;
}

void CPowerSheet::Apply()
{
    if (m_apply->get_sensitive()) SendApply();
}

void CPowerSheet::Ok()
{
    if (!SendApply()) return;
    Close();
    if (m_onEnd) m_onEnd();
}

void CPowerSheet::Cancel()
{
    for (HPROPSHEETPAGE page : m_pages)
        if (m_activated.count(page)) page->Notify(gui::PSN_RESET, this);
    Close();
    if (m_onEnd) m_onEnd();
}

void CPowerSheet::Close()
{
    if (m_closed) return;
    m_closed = true;
    hide();
    for (HPROPSHEETPAGE page : m_pages) {
        if (Gtk::Widget* widget = page->Widget()) m_notebook.remove(*widget);
        gui::DestroyPropertySheetPage(page);
    }
    m_pages.clear();
    for (LoadedHandler& handler : m_handlers) {
        handler.extension = nullptr;
        auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(::dlsym(handler.module, "DllCanUnloadNow"));
        if (canUnload == nullptr || canUnload() == S_OK) ::dlclose(handler.module);
        handler.module = nullptr;
    }
    m_handlers.clear();
}

void CPowerSheet::PageChanged(HPROPSHEETPAGE page)
{
    m_changed.insert(page);
    m_apply->set_sensitive(true);
}

void CPowerSheet::PageUnchanged(HPROPSHEETPAGE page)
{
    m_changed.erase(page);
    m_apply->set_sensitive(!m_changed.empty());
}

int CPowerSheet::MessageBox(std::u16string_view text, std::u16string_view caption, UINT type)
{
    return gui::DesktopShell().MessageBox(0, text, caption, type);
}

} // namespace plat::powercpl
