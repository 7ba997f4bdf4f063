#include "kestrovasession/StateChangeDesktopView.h"

#include <map>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

using namespace plat::window;

namespace {

constexpr char16_t kDialogClass[] = u"#32770";
constexpr char16_t kProgressClass[] = u"msctls_progress32";

// The views of the dialogs this process shows, by window: the procedure's way
// from a window to its dialog (what a dialog's window data is on Windows).
std::mutex g_viewsMutex;
std::map<HWND, CStateChangeDesktopView*>& Views()
{
    static std::map<HWND, CStateChangeDesktopView*> views;
    return views;
}

// Dialog units in pixels, as the dialog's 8-point font gives them.
int X(int units) { return units * 3 / 2; }
int Y(int units) { return units * 13 / 8; }

HWND Control(HWND dialog, const char16_t* className, const std::u16string& text, DWORD style, int x, int y, int w,
             int h, int id)
{
    return CreateWindowExW(0, className, text.c_str(), WS_CHILD | style, X(x), Y(y), X(w), Y(h), dialog,
                           static_cast<HMENU>(static_cast<std::intptr_t>(id)));
}

bool RegisterProgressClass()
{
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = kProgressClass;
    wc.lpszBaseClass = u"Static";
    return RegisterClassExW(&wc) != 0 || plat::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

std::u16string Percent(std::uint64_t position, std::uint64_t range)
{
    const std::uint64_t percent = range == 0 ? 100 : position * 100 / range;
    return plat::Utf8ToUtf16(std::to_string(percent)) + u"%";
}

} // namespace

CStateChangeDesktopView::~CStateChangeDesktopView() { Close(); }

bool CStateChangeDesktopView::Show(CStateChangeDlgModel& model)
{
    m_model = &model;
    if (!RegisterProgressClass()) return false;
    // Dialog 207: 244 by 113 units, centred, without a system menu.
    const int width = X(244), height = Y(113);
    m_dialog = CreateWindowExW(0, kDialogClass, model.Title().c_str(), WS_CAPTION, (kScreenWidth - width) / 2,
                               (kScreenHeight - height) / 2, width, height, 0, 0);
    if (m_dialog == 0) return false;
    SetWindowLongPtrW(m_dialog, GWLP_WNDPROC, reinterpret_cast<std::intptr_t>(&DialogProc));
    {
        std::lock_guard lock(g_viewsMutex);
        Views()[m_dialog] = this;
    }
    const DWORD shown = WS_VISIBLE;
    const bool ok =
        Control(m_dialog, u"Static", model.Message(), shown, 7, 7, 230, 24, IDC_MESSAGE) != 0 &&
        Control(m_dialog, u"Static", u"This computer's power state will be changed to: ", shown, 7, 35, 160, 8,
                IDC_STATELABEL) != 0 &&
        Control(m_dialog, u"Static", model.TargetText(), shown, 168, 35, 69, 8, IDC_STATE) != 0 &&
        Control(m_dialog, u"Static", u"In: ", shown, 7, 47, 14, 8, IDC_IN) != 0 &&
        (m_remaining = Control(m_dialog, u"Static", model.RemainingText(), shown, 22, 47, 120, 8, IDC_REMAINING)) !=
            0 &&
        (m_progress = Control(m_dialog, kProgressClass, u"", shown, 7, 62, 230, 14, IDC_PROGRESS)) != 0 &&
        Control(m_dialog, u"Button", u"Now", (model.NowVisible() ? shown : 0) | BS_DEFPUSHBUTTON | WS_TABSTOP, 29, 87,
                50, 14, IDC_NOW) != 0 &&
        Control(m_dialog, u"Button", u"Delay...",
                (model.DelayVisible() ? shown : 0) | (model.DelayEnabled() ? 0 : WS_DISABLED) | WS_TABSTOP, 97, 87,
                50, 14, IDC_DELAY) != 0 &&
        Control(m_dialog, u"Button", u"Skip", shown | (model.SkipEnabled() ? 0 : WS_DISABLED) | WS_TABSTOP, 165, 87,
                50, 14, IDC_SKIP) != 0;
    if (!ok) {
        const DWORD error = plat::GetLastError();
        Close();
        plat::SetLastError(error);
        return false;
    }
    m_shownRemaining = model.RemainingText();
    EditWindow(m_dialog, [](WindowRecord& w) {
        w.style |= WS_VISIBLE;
        w.visible = true;
    });
    SetForegroundWindow(m_dialog);
    Refresh();
    return true;
}

void CStateChangeDesktopView::Refresh()
{
    if (m_model == nullptr || m_dialog == 0) return;
    const std::u16string remaining = m_model->RemainingText();
    if (remaining != m_shownRemaining) {
        m_shownRemaining = remaining;
        EditWindow(m_remaining, [&](WindowRecord& w) { w.title = remaining; });
    }
    const std::u16string value = Percent(m_model->ProgressMs(), m_model->ProgressRangeMs());
    EditWindow(m_progress, [&](WindowRecord& w) { w.accValue = value; });
    const bool open = m_model->DelayOpen();
    if (open && m_delay == 0) {
        if (!OpenDelay()) m_model->DelayCancel();
    } else if (!open && m_delay != 0) {
        CloseDelay();
    }
}

bool CStateChangeDesktopView::OpenDelay()
{
    // Dialog 208: 186 by 81 units, with a system menu, over dialog 207.
    const int width = X(186), height = Y(81);
    const HWND delay = CreateWindowExW(0, kDialogClass, m_model->DelayTitle().c_str(), WS_CAPTION | WS_SYSMENU,
                                       (kScreenWidth - width) / 2, (kScreenHeight - height) / 2, width, height, 0, 0);
    if (delay == 0) return false;
    SetWindowLongPtrW(delay, GWLP_WNDPROC, reinterpret_cast<std::intptr_t>(&DialogProc));
    const DWORD shown = WS_VISIBLE;
    HWND list = 0;
    const bool ok =
        Control(delay, u"Static", u"Choose the amount of time that you wish delay the", shown, 7, 7, 172, 8,
                IDC_STATIC) != 0 &&
        Control(delay, u"Static", u"power change by:", shown, 7, 17, 172, 8, IDC_STATIC) != 0 &&
        Control(delay, u"Static", u"Delay by:", shown, 7, 35, 40, 8, IDC_STATIC) != 0 &&
        (list = Control(delay, u"ComboBox", u"", shown | WS_TABSTOP, 50, 33, 80, 60, IDC_DELAYLIST)) != 0 &&
        Control(delay, u"Button", u"OK", shown | BS_DEFPUSHBUTTON | WS_TABSTOP, 38, 60, 50, 14, IDOK) != 0 &&
        Control(delay, u"Button", u"Cancel", shown | WS_TABSTOP, 98, 60, 50, 14, IDCANCEL) != 0;
    if (!ok) {
        DestroyWindow(delay);
        return false;
    }
    const std::vector<std::u16string> entries = m_model->DelayEntries();
    EditWindow(list, [&](WindowRecord& w) {
        w.items.clear();
        for (const std::u16string& entry : entries) w.items.push_back({entry, false, false});
        // The first entry is selected.
        if (!w.items.empty()) {
            w.items.front().selected = true;
            w.title = w.items.front().text;
        }
    });
    {
        std::lock_guard lock(g_viewsMutex);
        m_delay = delay;
        m_list = list;
        Views()[delay] = this;
    }
    EditWindow(delay, [](WindowRecord& w) {
        w.style |= WS_VISIBLE;
        w.visible = true;
    });
    SetForegroundWindow(delay);
    return true;
}

void CStateChangeDesktopView::CloseDelay()
{
    HWND delay = 0;
    {
        std::lock_guard lock(g_viewsMutex);
        std::swap(delay, m_delay);
        m_list = 0;
        Views().erase(delay);
    }
    if (delay == 0) return;
    DestroyWindow(delay);
    if (m_dialog != 0) SetForegroundWindow(m_dialog);
}

void CStateChangeDesktopView::Close()
{
    CloseDelay();
    HWND dialog = 0;
    {
        std::lock_guard lock(g_viewsMutex);
        std::swap(dialog, m_dialog);
        Views().erase(dialog);
    }
    if (dialog == 0) return;
    DestroyWindow(dialog);
    m_remaining = 0;
    m_progress = 0;
}

void CStateChangeDesktopView::OnCommand(HWND window, int id)
{
    if (m_model == nullptr) return;
    if (window == m_dialog) {
        if (id == IDC_NOW) m_model->Now();
        else if (id == IDC_SKIP) m_model->Skip();
        else if (id == IDC_DELAY) m_model->Delay();
    } else if (window == m_delay) {
        if (id == IDOK) {
            const LRESULT selected = m_list != 0 ? SendMessageW(m_list, CB_GETCURSEL, 0, 0) : CB_ERR;
            m_model->DelayOk(static_cast<int>(selected));
        } else if (id == IDCANCEL) {
            m_model->DelayCancel();
        }
    }
}

LRESULT CStateChangeDesktopView::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND && ((wParam >> 16) & 0xFFFF) == BN_CLICKED) {
        // The view stays while its windows are in the table: Close forgets them
        // first, under the same lock.
        std::lock_guard lock(g_viewsMutex);
        const auto it = Views().find(window);
        if (it != Views().end()) it->second->OnCommand(window, static_cast<int>(wParam & 0xFFFF));
        return 0;
    }
    if (message == WM_CLOSE) {
        // 207 has no system menu: it does not close. 208 closes as "Cancel".
        std::lock_guard lock(g_viewsMutex);
        const auto it = Views().find(window);
        if (it != Views().end() && window == it->second->m_delay && it->second->m_model != nullptr)
            it->second->m_model->DelayCancel();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
