#include "common/testsupport/gui/TestViewModel.h"

#include "platform/base/Text.h"
#include "platform/gui/Shell.h"

namespace testsupport {

using namespace plat::gui;

CTestViewModel::CTestViewModel(ITestViewService& service, const plat::IClock& clock)
    : m_service(service), m_clock(clock)
{
}

void CTestViewModel::Initialise()
{
    m_start = m_clock.Monotonic();
    m_profiles = m_service.GetProfiles();
    m_selected = m_profiles.empty() ? -1 : 0;
    m_documents = m_service.GetDocumentsFolder();
    if (m_documents.empty() || CheckExploreFolder(m_documents) != 0) {
        m_documents.clear();
        MessageBoxW(0, u"The documents folder cannot be found.", Title().c_str(), MB_OK | MB_ICONWARNING);
    }
}

std::u16string CTestViewModel::StatusText() const
{
    if (m_applyFailed) return u"The setting could not be saved.";
    if (m_changed) return u"Changed, not applied yet.";
    return m_profiles.empty() ? u"No power profiles." : u"Ready.";
}

void CTestViewModel::SetKeepDisplayOn(bool on)
{
    if (on == m_keepDisplayOn) return;
    m_keepDisplayOn = on;
    m_changed = true;
}

void CTestViewModel::SelectProfile(int index)
{
    if (index < -1 || index >= static_cast<int>(m_profiles.size()) || index == m_selected) return;
    m_selected = index;
    m_changed = true;
}

std::uint64_t CTestViewModel::SecondsLeft() const
{
    const std::uint64_t elapsed = (m_clock.Monotonic() - m_start) / plat::kTicksPerSecond;
    return elapsed >= kCountdownSeconds ? 0 : kCountdownSeconds - elapsed;
}

bool CTestViewModel::Expired() const { return SecondsLeft() == 0; }

std::u16string CTestViewModel::CountdownText() const
{
    const std::uint64_t left = SecondsLeft();
    return u"Closes in " + plat::Utf8ToUtf16(std::to_string(left)) + (left == 1 ? u" second" : u" seconds");
}

void CTestViewModel::Explore()
{
    if (!ExploreEnabled()) return;
    const std::intptr_t result = ShellExecuteW(0, u"explore", m_documents.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (result <= 32)
        MessageBoxW(0, u"The documents folder cannot be shown.", Title().c_str(), MB_OK | MB_ICONERROR);
}

void CTestViewModel::Apply()
{
    if (!m_changed) return;
    m_applyFailed = m_service.SetKeepDisplayOn(m_keepDisplayOn) < 0;
    if (m_applyFailed) {
        MessageBoxW(0, u"The setting could not be saved.", Title().c_str(), MB_OK | MB_ICONERROR);
        return;
    }
    m_changed = false;
}

} // namespace testsupport
