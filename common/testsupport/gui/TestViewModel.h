#pragma once
// The test view: the smallest window with the parts every window program has
// (a status text, a check box, a button that explores a folder, a list to choose
// from, a countdown, Apply and Close), so the window foundation can be smoke
// tested as the real windows will be. Its model knows no GTK: texts, states,
// enabling, answers and the countdown on the injectable clock.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/Clock.h"

namespace testsupport {

// Control ids, which name the view's widgets.
inline constexpr int IDC_TV_STATUS = 1001;
inline constexpr int IDC_TV_KEEP_DISPLAY = 1002;
inline constexpr int IDC_TV_EXPLORE = 1003;
inline constexpr int IDC_TV_PROFILE = 1004;
inline constexpr int IDC_TV_COUNTDOWN = 1005;
inline constexpr int IDC_TV_APPLY = 1;  // IDOK
inline constexpr int IDC_TV_CLOSE = 2;  // IDCANCEL

// What the view asks of the service (a fake in tests).
class ITestViewService {
public:
    virtual ~ITestViewService() = default;
    virtual std::vector<std::u16string> GetProfiles() = 0;
    virtual std::u16string GetDocumentsFolder() = 0;
    // S_OK or the failure.
    virtual std::int32_t SetKeepDisplayOn(bool on) = 0;
};

class CTestViewModel {
public:
    static constexpr std::uint64_t kCountdownSeconds = 60;

    CTestViewModel(ITestViewService& service, const plat::IClock& clock);

    // Reads the service; a documents folder that is not there is told in a
    // message box and leaves exploring disabled.
    void Initialise();

    std::u16string Title() const { return u"Kestrova Test View"; }
    std::u16string StatusText() const;
    bool KeepDisplayOn() const { return m_keepDisplayOn; }
    void SetKeepDisplayOn(bool on);
    const std::vector<std::u16string>& Profiles() const { return m_profiles; }
    int SelectedProfile() const { return m_selected; }
    void SelectProfile(int index);
    bool ExploreEnabled() const { return !m_documents.empty(); }
    bool ApplyEnabled() const { return m_changed; }

    // "Closes in N seconds" on the clock since Initialise; Expired at 0.
    std::u16string CountdownText() const;
    bool Expired() const;
    std::uint64_t SecondsLeft() const;

    // The buttons. Explore opens the documents folder in the file manager; a
    // failure is told in a message box. Apply hands the setting to the service.
    void Explore();
    void Apply();

private:
    ITestViewService& m_service;
    const plat::IClock& m_clock;
    std::uint64_t m_start = 0;
    std::vector<std::u16string> m_profiles;
    std::u16string m_documents;
    int m_selected = -1;
    bool m_keepDisplayOn = false;
    bool m_changed = false;
    bool m_applyFailed = false;
};

} // namespace testsupport
