#pragma once
// The countdown dialogs on the session's simulated desktop: dialog 207 "Power
// Change Notification" and, while the model has it open, dialog 208 "Delay
// Power Change", both of class "#32770" with their controls, so `kplat window
// list` shows them, `kplat window click` answers them and scripts see ordinary
// dialogs. The dialogs' procedure runs on the thread that pumps the process's
// queue and only hands clicks to the model; the windows are made, changed and
// destroyed on the dialog's thread (Show, Refresh, Close).
#include <mutex>

#include "kestrovasession/StateChangeDlg.h"
#include "platform/window/Messages.h"

class CStateChangeDesktopView final : public IStateChangeDlgView {
public:
    CStateChangeDesktopView() = default;
    ~CStateChangeDesktopView() override;

    bool Show(CStateChangeDlgModel& model) override;
    void Refresh() override;
    void Close() override;

    plat::window::HWND Dialog() const { return m_dialog; }
    plat::window::HWND DelayDialog() const { return m_delay; }

    // The procedure of both dialogs.
    static plat::window::LRESULT DialogProc(plat::window::HWND window, UINT message, plat::window::WPARAM wParam,
                                            plat::window::LPARAM lParam);

private:
    bool OpenDelay();
    void CloseDelay();
    void OnCommand(plat::window::HWND window, int id);

    CStateChangeDlgModel* m_model = nullptr;
    plat::window::HWND m_dialog = 0;
    plat::window::HWND m_delay = 0;
    plat::window::HWND m_remaining = 0;
    plat::window::HWND m_progress = 0;
    plat::window::HWND m_list = 0;
    std::u16string m_shownRemaining;
};
