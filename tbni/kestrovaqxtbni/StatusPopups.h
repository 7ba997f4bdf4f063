#pragma once
// The status pop-ups of the notification-area program, without a display: where
// a pop-up goes, what its controls show and what their clicks do. The views in
// view/ draw them; the service is reached through the factories, so tests hand
// fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrovaqx/usage/interfaces/PredictiveControlInterface.h"
#include "platform/gui/Shell.h"
#include "tbni/kestrovaqxtbni/DocstoreStatus.h"

using PredictiveControlFactory = std::function<HRESULT(CComPtr<IPredictiveControl>& control)>;
PredictiveControlFactory ServicePredictiveControlFactory();

// The service's objects the program asks for.
struct TbniServices {
    ClientStatusFactory clientStatus = ServiceClientStatusFactory();
    PredictiveControlFactory predictiveControl = ServicePredictiveControlFactory();
};

struct PopupPosition {
    LONG x = 0;
    LONG y = 0;
};

// The top-left corner of a pop-up of that size at the end of the taskbar, by
// the taskbar's edge (ABE_*; any other value counts as the bottom).
PopupPosition PlacePopupNearTaskbar(UINT edge, const plat::gui::RECT& taskbar, LONG width, LONG height);
// The same over the desktop shell's taskbar (SHAppBarMessage, ABM_GETTASKBARPOS).
PopupPosition PlacePopupNearTaskbar(LONG width, LONG height);

// The status text: string 106 without a store, else string 107 with the
// store's local time in style 1.
std::u16string DocstoreStatusText(const CDocstoreStatus& status);

// The document pop-up (template 133); the adaptive one adds its controls.
class CDocstorePopupModel {
public:
    explicit CDocstorePopupModel(ClientStatusFactory clientStatus);
    virtual ~CDocstorePopupModel() = default;

    // String 113.
    std::u16string Title() const;
    // Asks the service and gives control 1006's text.
    std::u16string GetDocstoreStatusText();
    // Control 1006: asks the service again and opens the store's folder; the
    // pop-up stays open.
    void OnStatusLinkClicked();
    // Escape and the window's close request: the pop-up stays (only the close
    // button ends it). Always false.
    bool OnCancel() { return false; }

protected:
    CDocstoreStatus m_status;
};

class CAdaptivePopupModel : public CDocstorePopupModel {
public:
    static constexpr int kLevelMax = 1000;
    static constexpr std::int32_t kPresentationSeconds = 14400;

    CAdaptivePopupModel(ClientStatusFactory clientStatus, PredictiveControlFactory predictiveControl);

    // Creates the pop-up's own service object and reads the level and the
    // presentation mode; each failure shows the error box (string 108) and
    // leaves its control as it stands.
    void Initialise();
    // The track bar (0..1000) and the check box.
    int Level() const { return m_level; }
    bool PresentationMode() const { return m_presentation; }
    void SetLevel(int level);
    // The check box was clicked: four hours when checked, 0 when not.
    void OnPresentationModeClicked(bool checked);
    // The close button: writes the level (position / 1000); then the pop-up ends.
    void OnClose();

private:
    PredictiveControlFactory m_factory;
    CComPtr<IPredictiveControl> m_control;
    int m_level = 0;
    bool m_presentation = false;
};

enum class EStatusPopup { None, Adaptive, Document };

// Shows the pop-up the service's adaptive status asks for, one at a time.
class CStatusPopupLauncher {
public:
    // runModal runs the pop-up of that kind modally and returns when it closed.
    CStatusPopupLauncher(PredictiveControlFactory predictiveControl, std::function<void(EStatusPopup)> runModal);

    // The pop-up it ran (None when the service could not be reached or one was
    // open already).
    EStatusPopup ShowStatusPopup();
    bool PopupOpen() const { return m_open; }

private:
    PredictiveControlFactory m_factory;
    std::function<void(EStatusPopup)> m_runModal;
    bool m_open = false;
};
