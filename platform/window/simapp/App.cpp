#include "platform/window/simapp/App.h"

#include <unistd.h>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/window/Messages.h"

namespace plat::window::simapp {

namespace {

struct State {
    const Description* description = nullptr;
    HWND main = 0;
    HWND edit = 0;
    HWND saveAs = 0;
    HWND ask = 0;
    bool exitAfterSave = false;
};
State g_app;

std::u16string TextOf(HWND window)
{
    std::u16string buffer(kMaxTitle + 1, u'\0');
    const int n = GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
    buffer.resize(static_cast<std::size_t>(std::max(n, 0)));
    return buffer;
}

void Exit()
{
    if (g_app.main != 0) DestroyWindow(g_app.main);
}

LRESULT DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

HWND MakeDialog(const char16_t* title, std::initializer_list<std::pair<int, const char16_t*>> buttons, bool fileName)
{
    const HWND dialog = CreateWindowExW(0, u"#32770", title, WS_VISIBLE | WS_CAPTION | WS_SYSMENU, 200, 150, 400,
                                        200, 0, 0);
    if (dialog == 0) return 0;
    SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<std::intptr_t>(&DialogProc));
    if (fileName) {
        CreateWindowExW(0, u"Static", u"File &name:", WS_CHILD | WS_VISIBLE, 10, 20, 80, 20, dialog, 0xFFFF);
        CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 100, 20, 280, 20, dialog, kFileNameId);
    } else {
        CreateWindowExW(0, u"Static", title, WS_CHILD | WS_VISIBLE, 10, 20, 380, 20, dialog, 0xFFFF);
    }
    int x = 10;
    bool first = true;
    for (const auto& [id, text] : buttons) {
        CreateWindowExW(0, u"Button", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | (first ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                        x, 150, 90, 25, dialog, static_cast<HMENU>(id));
        x += 100;
        first = false;
    }
    SetForegroundWindow(dialog);
    return dialog;
}

void OpenSaveAs(bool exitAfter)
{
    if (g_app.saveAs != 0) return;
    g_app.exitAfterSave = exitAfter;
    g_app.saveAs = MakeDialog(u"Save As", {{IDOK, u"&Save"}, {IDCANCEL, u"Cancel"}}, true);
}

void CloseDialog(HWND& dialog)
{
    const HWND d = dialog;
    dialog = 0;
    if (d != 0) DestroyWindow(d);
}

void Run(Command command)
{
    switch (command) {
    case Command::None: break;
    case Command::SaveAs: OpenSaveAs(false); break;
    case Command::Exit: Exit(); break;
    case Command::Close:
        CloseDialog(g_app.saveAs);
        CloseDialog(g_app.ask);
        break;
    case Command::Hang:
        // Stops taking messages for good: only a signal ends the process.
        for (;;) ::pause();
    }
}

LRESULT DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        CloseDialog(window == g_app.saveAs ? g_app.saveAs : g_app.ask);
        return 0;
    }
    if (message != WM_COMMAND) return DefWindowProcW(window, message, wParam, lParam);
    const int id = static_cast<int>(wParam & 0xFFFF);
    if (window == g_app.saveAs) {
        if (id == IDOK) {
            const std::string path = Utf16ToUtf8(TextOf(GetDlgItem(window, kFileNameId)));
            if (path.empty()) return 0; // Windows' dialog waits for a name too
            const std::string text = Utf16ToUtf8(g_app.edit != 0 ? TextOf(g_app.edit) : std::u16string());
            if (DWORD rc = files::WriteAtomically(path, text, 0644)) {
                // The dialog stays for another name, as Windows' does after its message box.
                std::fprintf(stderr, "simapp: cannot save %s (%u)\n", path.c_str(), static_cast<unsigned>(rc));
                return 0;
            }
            CloseDialog(g_app.saveAs);
            if (g_app.exitAfterSave) Exit();
        } else if (id == IDCANCEL) {
            CloseDialog(g_app.saveAs);
        }
    } else if (window == g_app.ask) {
        if (id == IDYES) {
            CloseDialog(g_app.ask);
            OpenSaveAs(true);
        } else if (id == IDNO) {
            CloseDialog(g_app.ask);
            Exit();
        } else if (id == IDCANCEL) {
            CloseDialog(g_app.ask);
        }
    }
    return 0;
}

LRESULT MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (lParam == 0) {
            for (const MenuCommand& c : g_app.description->commands)
                if (c.id == (wParam & 0xFFFF)) Run(c.command);
        }
        return 0;
    case WM_CLOSE:
        switch (g_app.description->onClose) {
        case OnClose::Exit: Exit(); break;
        case OnClose::Ignore: break;
        case OnClose::Ask:
            if (g_app.ask == 0) g_app.ask = MakeDialog(u"Save changes?", {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}}, false);
            break;
        }
        return 0;
    case WM_DESTROY:
        if (window == g_app.main) {
            g_app.main = 0;
            CloseDialog(g_app.saveAs);
            CloseDialog(g_app.ask);
            PostQuitMessage(0);
        }
        return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int RunApp(const Description& description, std::FILE* ready)
{
    g_app = State{};
    g_app.description = &description;
    WNDCLASSEXW wc;
    wc.lpfnWndProc = MainProc;
    wc.lpszClassName = description.className.c_str();
    if (RegisterClassExW(&wc) == 0) return 1;
    g_app.main = CreateWindowExW(0, description.className.c_str(), description.title.c_str(),
                                 WS_VISIBLE | WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, 0, 0);
    if (g_app.main == 0) return 1;
    if (!description.menu.empty() &&
        EditWindow(g_app.main, [&](WindowRecord& w) { w.menuItems = description.menu; }) != ERROR_SUCCESS)
        return 1;
    for (const Control& c : description.controls) {
        DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
        if (c.isDefault) style |= BS_DEFPUSHBUTTON;
        const HWND h = CreateWindowExW(0, c.className.c_str(), c.text.c_str(), style, c.rect.left, c.rect.top,
                                       c.rect.right - c.rect.left, c.rect.bottom - c.rect.top, g_app.main,
                                       static_cast<HMENU>(c.id));
        if (h == 0) return 1;
        if (c.className == u"Edit" && g_app.edit == 0) g_app.edit = h;
    }
    SetForegroundWindow(g_app.main);
    if (g_app.edit != 0)
        UpdateWindowList([](std::vector<WindowRecord>&, DesktopState& d) -> DWORD {
            d.focus = g_app.edit;
            return ERROR_SUCCESS;
        });
    MSG msg;
    PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE); // listens from here on
    if (ready != nullptr) {
        std::fprintf(ready, "0x%08x\n", static_cast<unsigned>(g_app.main));
        std::fflush(ready);
    }
    int rc;
    while ((rc = GetMessageW(&msg, 0, 0, 0)) > 0) DispatchMessageW(&msg);
    return rc == 0 ? static_cast<int>(msg.wParam) : 1;
}

} // namespace plat::window::simapp
