#pragma once
// The power profile ("Brindle" profile): the schemes the service enforces and the
// weekly schedule of tasks that switch between them or perform power actions.
// A plain value: listeners receive it by reference and copy it.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/TaskSchedule.h"
#include "kestrovaqx/config/ProfileTaskSettings.h"
#include "kestrovaqx/config/QuorlanPowerScheme.h"

class CProfileSettings {
public:
    explicit CProfileSettings(std::int32_t id = -1) : m_id(id) {}
    CProfileSettings(const CProfileSettings&) = default;
    CProfileSettings& operator=(const CProfileSettings&) = default;
    virtual ~CProfileSettings() = default;

    std::int32_t GetId() const noexcept { return m_id; }
    void SetId(std::int32_t id) noexcept { m_id = id; }
    bool IsEnabled() const noexcept { return m_enforce; }
    void SetEnabled(bool enforce) noexcept { m_enforce = enforce; }
    bool GetRequirePasswordOnWake() const noexcept { return m_requirePasswordOnWake; }
    void SetRequirePasswordOnWake(bool require) noexcept { m_requirePasswordOnWake = require; }
    bool GetShowTaskBarIcon() const noexcept { return m_showTaskBarIcon; }
    void SetShowTaskBarIcon(bool show) noexcept { m_showTaskBarIcon = show; }
    bool GetAllowCustomScheme() const noexcept { return m_allowCustomScheme; }
    void SetAllowCustomScheme(bool allow) noexcept { m_allowCustomScheme = allow; }
    std::u16string GetDescription() const { return m_description; }
    void SetDescription(std::u16string description) { m_description = std::move(description); }

    // The schedule in document (or message) order.
    const std::vector<ProfileTaskSettings>& GetTasks() const noexcept { return m_tasks; }
    // Replaces the tasks (nothing is copied when given the profile's own list) and
    // marks the derived list of upcoming tasks stale either way.
    void SetTasks(const std::vector<ProfileTaskSettings>& tasks);

    const std::vector<CQuorlanPowerScheme>& GetSchemes() const noexcept { return m_schemes; }
    // Schemes as read from a configuration document.
    void SetSchemes(std::vector<CQuorlanPowerScheme> schemes) { m_schemes = std::move(schemes); }
    // Schemes from the server's records, converted in order. When a record fails to
    // convert, the failure reaches the caller and the profile keeps its schemes.
    void SetSchemes(const std::vector<ServerSchemeRecord>& records);

    // Copies the first scheme with that id; otherwise resets `out` and returns false.
    bool FindScheme(std::int32_t id, CQuorlanPowerScheme& out) const;
    // Gives every scheme without a GUID one derived from the profile id and the
    // scheme's name, so the same profile gets the same GUIDs each time it is read.
    void GenerateSchemeGUIDs();
    // Throws CClientConfigException when a SetScheme task names no scheme.
    void ValidateTaskSchemes() const;

    bool HasUpcomingTasks();
    // The scheme task in force now (local time of the process clock): the latest
    // scheme change of the week, Monday to Sunday, that has started; before the
    // week's first, the week's last.
    bool FindCurrentTask(ProfileTaskSettings& out);
    bool CurrentTaskUsesCustomScheme();
    // The scheme of the current task, or the scheme defaults (Id -1).
    void GetCurrentScheme(CQuorlanPowerScheme& out);
    // One weekly schedule, beginning today, per SetScheme task, in list order.
    std::vector<TaskSchedule> GetTodaysSchemeTasks() const;
    // Copies of the SetPowerState tasks, in list order.
    std::vector<ProfileTaskSettings> GetPowerStateTasks() const;

    // The scheme tasks expanded to one entry per day and ordered through the week.
    const std::vector<ProfileTaskSettings>& GetUpcomingTasks();

private:
    void RebuildUpcomingTasks();

    std::int32_t m_id;
    bool m_enforce = false;
    bool m_requirePasswordOnWake = false;
    bool m_showTaskBarIcon = false;
    bool m_allowCustomScheme = false;
    std::u16string m_description;
    std::vector<ProfileTaskSettings> m_tasks;
    std::vector<CQuorlanPowerScheme> m_schemes;
    std::vector<ProfileTaskSettings> m_upcomingTasks;
    bool m_upcomingStale = true;
};

// A profile task's weekly schedule at its time of day on its days, from the given
// local day on.
TaskSchedule WeeklyTaskSchedule(const ProfileTaskSettings& task, const std::tm& firstDay);
