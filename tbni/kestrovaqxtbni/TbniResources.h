#pragma once
// The program's resource ids: its string table (KestrovaQXTBNI.strings), its
// menu's commands and its pop-ups' controls.
#include <cstdint>

enum : std::uint32_t {
    IDS_POWER_OPTIONS_CAPTION = 104,
    IDS_TIP = 105,
    IDS_NO_RESCUED_DOCUMENTS = 106,
    IDS_LATEST_RESCUED_DOCUMENT = 107,
    IDS_SERVICE_ERROR = 108,
    IDS_ERROR_CAPTION = 109,
    IDS_POWER_OPTIONS_ERROR = 110,
    IDS_BALLOON_TEXT = 111,
    IDS_BALLOON_TITLE = 112,
    IDS_POPUP_TITLE = 113,
};

// Menu 130's commands, and the pop-up's entry that stands for the icon's double
// click (a status-notifier item cannot be double-clicked).
enum : unsigned {
    ID_ADJUST_POWER_PROPERTIES = 32771,
    IDM_EXIT = 105,
    ID_SHOW_STATUS_POPUP = 113,
};

// The pop-ups' controls (dialog templates 132 and 133).
enum : int {
    IDC_CLOSE = 1,
    IDC_ADAPTIVE_LEVEL = 1003,
    IDC_DOCSTORE_STATUS = 1006,
    IDC_PRESENTATION_MODE = 1007,
    IDC_LOGO = 1008,
    IDC_SEPARATOR = 1009,
};
