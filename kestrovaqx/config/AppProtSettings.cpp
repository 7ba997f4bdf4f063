#include "kestrovaqx/config/AppProtSettings.h"

void CAppProtSettings::Reset()
{
    m_enforce = false;
    m_id = -1;
    m_pollInterval = kDefaultPollInterval;
}

bool CAppProtSettings::IsSleepProtectionConfigured() const
{
    if (!m_enforce) return false;
    for (const auto& app : m_applications) {
        const std::int32_t action = app.GetProtectionAction();
        if ((app.GetProtectedTransitions() & CProtectedAppSettings::Sleep) != 0 &&
            (action == CProtectedAppSettings::StopTransition || action == CProtectedAppSettings::RunScript)) {
            return true;
        }
    }
    return false;
}

bool CAppProtSettings::IsMatchingProcess(const CProcessInfo& process, std::int32_t transitions, std::int32_t action,
                                         bool reportOnly) const
{
    for (const auto& app : m_applications) {
        if (app.IsMatchingProcess(process, transitions, action, reportOnly)) return true;
    }
    return false;
}

bool CAppProtSettings::IsMatchingWindow(const CWindowInfo& window, std::int32_t transitions, std::int32_t action,
                                        bool reportOnly) const
{
    for (const auto& app : m_applications) {
        if (app.IsMatchingWindow(window, transitions, action, reportOnly)) return true;
    }
    return false;
}

void CAppProtSettings::AddAppByName(const std::u16string& pattern, PatternAdder adder)
{
    CProtectedAppSettings app;
    app.SetProtectionAction(u"StopTransition");
    app.SetProtectedTransitions(CProtectedAppSettings::Shutdown);
    if (adder != nullptr) (app.*adder)(pattern);
    m_applications.push_back(std::move(app));
}
