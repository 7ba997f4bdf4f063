#pragma once
// What the status dialog shows and what its "Refresh" button does, without GTK.
//
// A refresh of a text under 10 characters builds the report at once. Otherwise
// it empties the text, and 500 ms later on the clock builds the report again, so
// the box is seen blank for half a second. The wait is the dialog's timer (a GLib
// time-out in the program), never a sleep on the window's thread. A press that
// comes while the box is blank is kept and handled once the new report is shown,
// as the press queued behind the posted click would be: each press blanks the box
// for its own half second.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/Clock.h"

inline constexpr int IDD_KESTROVASTATUS_DIALOG = 102;
inline constexpr int IDC_STATUS_TEXT = 1001;
inline constexpr int IDC_REFRESH = 1002;

// The dialog's one-shot timer: after the delay (in clock ticks) it calls the
// model's OnTimer once. Starting it again replaces the pending start.
class IDialogTimer {
public:
    virtual ~IDialogTimer() = default;
    virtual void Start(std::uint64_t delayTicks) = 0;
};

class CKestrovaStatusDlgModel {
public:
    static constexpr std::uint64_t kBlankTicks = 500 * plat::kTicksPerMillisecond;
    static constexpr std::size_t kShortText = 10;

    // buildReport: the report's text (CStatusReport::Build in the program).
    CKestrovaStatusDlgModel(std::function<std::u16string()> buildReport, const plat::IClock& clock,
                            IDialogTimer& timer);

    std::u16string Title() const { return u"Quorlan Kestrova Client Status"; }
    const std::u16string& Text() const { return m_text; }
    // True from a blanking press until its report is shown.
    bool Blank() const { return m_waiting; }

    // The dialog's initialisation: the Refresh action on the empty text.
    void Initialise() { Refresh(); }
    // "Refresh" (1002).
    void Refresh();
    // The timer's call.
    void OnTimer();

private:
    std::function<std::u16string()> m_buildReport;
    const plat::IClock& m_clock;
    IDialogTimer& m_timer;
    std::u16string m_text;
    bool m_waiting = false;
    std::uint64_t m_due = 0;
    std::uint64_t m_queuedPresses = 0;
};
