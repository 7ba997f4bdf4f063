#pragma once
// What the power property page shows and does, without GTK: it asks the service
// (IVrexProperties) whether a Brindle profile is enforced, turns the profile's
// tasks and schemes into the rows of its two lists, and sends the user's
// opt-out of the profile's schemes when the sheet applies.
//
// The service is reached only between Connect and Disconnect, each time the
// page is shown or applied: Connect opens the page's own connection to the
// service and Disconnect closes it, so no thread of the page outlives its use.
// Failures are told in message boxes (platform/gui/Shell.h) with the system's
// text and the code.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrovaqx/config/SerializableProfile.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"

class CWindowsLocaleTag;

// String ids of the page's table (VrexProperties.strings).
enum VrexString : std::uint32_t {
    IDS_CONNECT_FAILED = 1,
    IDS_PROFILE_FAILED = 2,
    IDS_SET_OVERRIDE_FAILED = 4,
    IDS_COLUMN_WHEN = 6,
    IDS_COLUMN_ACTION = 7,
    IDS_COLUMN_OVERRIDE = 8,
    IDS_COLUMN_NAME = 9,
    IDS_COLUMN_MONITOR = 10,
    IDS_COLUMN_DISK = 11,
    IDS_COLUMN_STANDBY = 12,
    IDS_COLUMN_HIBERNATE = 13,
    IDS_MONITOR_PAIR = 14,
    IDS_NOT_APPLICABLE = 15,
    IDS_COM_FAILED = 16,
    IDS_DISK_PAIR = 17,
    IDS_STANDBY_PAIR = 18,
    IDS_HIBERNATE_PAIR = 19,
    IDS_UNKNOWN_TASK = 20,
    IDS_SETTINGS = 21,
    IDS_SHUTDOWN = 22,
    IDS_SUSPEND = 23,
    IDS_HIBERNATE = 24,
    IDS_UNKNOWN_STATE = 25,
    IDS_NO = 26,
    IDS_YES = 27,
    IDS_DAILY = 28,
    IDS_MONDAY = 29, // to IDS_MONDAY + 6, Sunday
    IDS_WHEN = 36,
    IDS_DAY_RANGE = 37,
    IDS_REBOOT = 38,
};

// The page's way to the service. Initialize stands for the apartment's start
// (CoInitialize), CreateInstance for the activation of the service's class.
class IVrexConnection {
public:
    virtual ~IVrexConnection() = default;
    virtual HRESULT Initialize() = 0;
    virtual HRESULT CreateInstance(CComPtr<IVrexProperties>* properties) = 0;
    // Closes what Initialize opened; the interface is released before.
    virtual void Uninitialize() = 0;
};

// The connection through the remoting layer: Initialize starts a runtime of the
// page's own, Uninitialize stops and joins it.
std::unique_ptr<IVrexConnection> MakeRemoteVrexConnection();

struct ScheduleRow {
    std::u16string When;
    std::u16string Action;
    std::u16string Override;
};

struct SettingsRow {
    std::u16string Name;
    std::u16string Monitor;
    std::u16string Disk;
    std::u16string Standby;
    std::u16string Hibernate;
};

class CPwrCfgPropPageModel {
public:
    // The strings come from the process's culture helper (GetResourceString);
    // times and the first day of the week from the locale.
    CPwrCfgPropPageModel(IVrexConnection& connection, const CWindowsLocaleTag& locale);
    ~CPwrCfgPropPageModel();
    CPwrCfgPropPageModel(const CPwrCfgPropPageModel&) = delete;
    CPwrCfgPropPageModel& operator=(const CPwrCfgPropPageModel&) = delete;

    // 0 when connected (or already), else the failure, told in a box.
    HRESULT Connect();
    void Disconnect();
    bool Connected() const { return m_connected; }
    // Reads the profile and the override settings; on any failure the page is
    // disconnected and the failure returned.
    HRESULT Load();
    // From PSN_SETACTIVE: Load, then the rows; the lists keep what they showed
    // when Load failed.
    void Refresh();
    // From PSN_APPLY: sends the opt-out when the user changed it.
    void OnApply();
    // The check box was clicked: it is now `checked`, and the page modified.
    void OnOverrideClicked(bool checked);

    // The rows' texts.
    std::u16string WhenText(const ProfileTaskSettings& task) const;
    std::u16string ActionText(const ProfileTaskSettings& task) const;
    std::u16string OverrideText(const ProfileTaskSettings& task) const;

    // What the view shows.
    const std::vector<ScheduleRow>& ScheduleRows() const { return m_schedule; }
    const std::vector<SettingsRow>& SettingsRows() const { return m_settings; }
    bool ListsEnabled() const { return m_listsEnabled; }
    bool OverrideVisible() const { return m_overrideVisible; }
    bool OverrideEnabled() const { return m_overrideEnabled; }
    bool OverrideChecked() const { return m_overrideChecked; }
    bool Modified() const { return m_modified; }
    std::int32_t ProfileEnforced() const { return m_profileEnforced; }
    std::int32_t OverrideAllowed() const { return m_overrideAllowed; }
    const CSerializableProfile& Profile() const { return m_profile; }

private:
    void ShowError(std::uint32_t id, HRESULT hr) const;
    std::u16string DaysText(std::uint8_t mask) const;

    IVrexConnection& m_connection;
    const CWindowsLocaleTag& m_locale;
    CComPtr<IVrexProperties> m_properties;
    bool m_connected = false;
    CSerializableProfile m_profile;
    std::int32_t m_profileEnforced = 0;
    std::int32_t m_overrideAllowed = 0;
    bool m_modified = false;
    bool m_listsEnabled = false;
    bool m_overrideVisible = true;
    bool m_overrideEnabled = false;
    bool m_overrideChecked = false;
    std::vector<ScheduleRow> m_schedule;
    std::vector<SettingsRow> m_settings;
};
