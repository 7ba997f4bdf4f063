#pragma once
// One operating-system power scheme: its identity, its two value blocks and its
// require-password-on-wake flag.
#include <string>

#include "kestrovaqx/power/PowerSchemeValues.h"

class CPowerScheme {
public:
    CPowerScheme() = default;

    // The scheme's GUID as 36 characters without braces.
    std::u16string GetGUID() const { return m_guid; }
    void SetGUID(std::u16string guid) { m_guid = std::move(guid); }
    std::u16string GetName() const { return m_name; }
    void SetName(std::u16string name) { m_name = std::move(name); }
    std::u16string GetDescription() const { return m_description; }
    void SetDescription(std::u16string description) { m_description = std::move(description); }
    bool GetRequirePasswordOnWake() const noexcept { return m_requirePasswordOnWake; }
    void SetRequirePasswordOnWake(bool require) noexcept { m_requirePasswordOnWake = require; }

    // Values on mains power (AC) and on battery (DC).
    CPowerSchemeValues& ACValues() noexcept { return m_ac; }
    const CPowerSchemeValues& ACValues() const noexcept { return m_ac; }
    CPowerSchemeValues& DCValues() noexcept { return m_dc; }
    const CPowerSchemeValues& DCValues() const noexcept { return m_dc; }

    // GUID texts equal ignoring case, names equal exactly, the flags and both value
    // blocks equal. The description does not count.
    bool IsEqual(const CPowerScheme& other) const noexcept;

private:
    std::u16string m_guid;
    std::u16string m_name;
    std::u16string m_description;
    bool m_requirePasswordOnWake = false;
    CPowerSchemeValues m_ac;
    CPowerSchemeValues m_dc;
};
