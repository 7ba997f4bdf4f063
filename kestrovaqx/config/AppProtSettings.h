#pragma once
// The application protection section: whether protection is on and the list of
// protected applications.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrovaqx/config/ProtectedAppSettings.h"

class CAppProtSettings {
public:
    using PatternAdder = void (CProtectedAppSettings::*)(const std::u16string&);

    static constexpr std::int32_t kDefaultPollInterval = 60;

    bool IsEnabled() const noexcept { return m_enforce; }
    void SetEnabled(bool enforce) noexcept { m_enforce = enforce; }
    std::int32_t GetId() const noexcept { return m_id; }
    void SetId(std::int32_t id) noexcept { m_id = id; }
    // Seconds between two searches for running protected applications.
    std::int32_t GetPollInterval() const noexcept { return m_pollInterval; }

    const std::vector<CProtectedAppSettings>& GetApplications() const noexcept { return m_applications; }
    void AddApplication(CProtectedAppSettings application) { m_applications.push_back(std::move(application)); }

    // Enforce off, id -1, poll interval 60; the applications stay.
    void Reset();
    // Enforce is on and some application stops or scripts around a sleep.
    bool IsSleepProtectionConfigured() const;
    // The first application, in list order, that matches; Enforce is not consulted.
    bool IsMatchingProcess(const CProcessInfo& process, std::int32_t transitions, std::int32_t action, bool reportOnly) const;
    bool IsMatchingWindow(const CWindowInfo& window, std::int32_t transitions, std::int32_t action, bool reportOnly) const;
    // Appends an application that stops shutdowns while `pattern` matches, the
    // pattern going where `adder` puts it (image, title or class).
    void AddAppByName(const std::u16string& pattern, PatternAdder adder);

private:
    bool m_enforce = false;
    std::int32_t m_id = -1;
    std::int32_t m_pollInterval = kDefaultPollInterval;
    std::vector<CProtectedAppSettings> m_applications;
};
