#include "kestrovaqx/config/ProfileSettings.h"

#include <array>
#include <cerrno>
#include <ctime>

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "platform/base/Clock.h"

namespace {

std::tm LocalNow()
{
    const std::time_t now = static_cast<std::time_t>(plat::Clock().NowUnixSeconds());
    std::tm local{};
    errno = 0;
    if (::localtime_r(&now, &local) == nullptr) ThrowSanityFailure(QX_HERE, u"localtime_s failed with {0:%i}", errno);
    return local;
}

// Sunday 64, Monday 1, Tuesday 2 ... Saturday 32.
std::uint8_t DayBit(const std::tm& local)
{
    return static_cast<std::uint8_t>(local.tm_wday == 0 ? 64 : 1 << (local.tm_wday - 1));
}

} // namespace

void CProfileSettings::SetTasks(const std::vector<ProfileTaskSettings>& tasks)
{
    if (&tasks != &m_tasks) m_tasks = tasks;
    m_upcomingStale = true;
}

void CProfileSettings::SetSchemes(const std::vector<ServerSchemeRecord>& records)
{
    std::vector<CQuorlanPowerScheme> converted;
    converted.reserve(records.size());
    for (const auto& record : records) {
        CQuorlanPowerScheme scheme;
        scheme.SetFromServerRecord(record);
        converted.push_back(std::move(scheme));
    }
    m_schemes.swap(converted);
}

bool CProfileSettings::FindScheme(std::int32_t id, CQuorlanPowerScheme& out) const
{
    for (const auto& scheme : m_schemes) {
        if (scheme.Id == id) {
            out = scheme;
            return true;
        }
    }
    out.Reset();
    return false;
}

void CProfileSettings::GenerateSchemeGUIDs()
{
    const std::u16string prefix = IntToString(m_id) + u"/";
    for (auto& scheme : m_schemes) {
        if (!scheme.Guid.IsZero()) continue;
        CSchemeGuid guid = CSchemeGuid::FromName(prefix + scheme.Name);
        // Names are unique in a document; should a server repeat one, the scheme id
        // keeps the two operating-system schemes apart.
        for (const auto& other : m_schemes) {
            if (&other != &scheme && other.Guid == guid) {
                guid = CSchemeGuid::FromName(prefix + scheme.Name + u"/" + IntToString(scheme.Id));
                break;
            }
        }
        scheme.Guid = guid;
    }
}

void CProfileSettings::ValidateTaskSchemes() const
{
    CQuorlanPowerScheme found;
    std::int32_t index = 0;
    for (const auto& task : m_tasks) {
        if (task.Kind == ProfileTaskSettings::SetScheme && !FindScheme(task.SchemeId, found)) {
            throw CClientConfigException(u"Task {0:%d} references a scheme with id {1:%d} that does not exist", index,
                                         task.SchemeId);
        }
        ++index;
    }
}

void CProfileSettings::RebuildUpcomingTasks()
{
    std::array<std::vector<ProfileTaskSettings>, 7> days;
    for (const auto& task : m_tasks) {
        if (task.Kind != ProfileTaskSettings::SetScheme) continue;
        for (std::size_t d = 0; d < days.size(); ++d) {
            const auto bit = static_cast<std::uint8_t>(1u << d);
            if ((task.DaysOfWeek & bit) == 0) continue;
            ProfileTaskSettings copy = task;
            copy.DaysOfWeek = bit;
            auto& day = days[d];
            auto at = day.begin();
            while (at != day.end() && CompareTimeOfDay(at->TimeOfDay, copy.TimeOfDay) <= 0) ++at;
            day.insert(at, std::move(copy)); // after every entry of the same time
        }
    }
    m_upcomingTasks.clear();
    for (auto& day : days) {
        for (auto& task : day) m_upcomingTasks.push_back(std::move(task));
    }
    m_upcomingStale = false;
}

const std::vector<ProfileTaskSettings>& CProfileSettings::GetUpcomingTasks()
{
    if (m_upcomingStale) RebuildUpcomingTasks();
    return m_upcomingTasks;
}

bool CProfileSettings::HasUpcomingTasks() { return !GetUpcomingTasks().empty(); }

bool CProfileSettings::FindCurrentTask(ProfileTaskSettings& out)
{
    const auto& upcoming = GetUpcomingTasks();
    if (upcoming.empty()) return false;

    const std::tm local = LocalNow();
    const std::uint8_t today = DayBit(local);
    FILETIME now = 0;
    TimeOfDayToFileTime(static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
                        static_cast<std::uint8_t>(std::min(local.tm_sec, 59)), now);

    std::size_t answer = upcoming.size() - 1;
    for (std::size_t i = 0; i < upcoming.size(); ++i) {
        const auto& entry = upcoming[i];
        const bool laterToday = entry.DaysOfWeek == today && CompareTimeOfDay(now, entry.TimeOfDay) < 0;
        if (laterToday || entry.DaysOfWeek > today) {
            answer = i == 0 ? upcoming.size() - 1 : i - 1;
            break;
        }
    }
    out = upcoming[answer];
    return true;
}

bool CProfileSettings::CurrentTaskUsesCustomScheme()
{
    ProfileTaskSettings task;
    return FindCurrentTask(task) && task.UseCustomSchemeIfAllowed != 0;
}

void CProfileSettings::GetCurrentScheme(CQuorlanPowerScheme& out)
{
    out.Reset();
    ProfileTaskSettings task;
    if (FindCurrentTask(task)) FindScheme(task.SchemeId, out);
}

std::vector<TaskSchedule> CProfileSettings::GetTodaysSchemeTasks() const
{
    const std::tm local = LocalNow();
    std::vector<TaskSchedule> schedules;
    for (const auto& task : m_tasks) {
        if (task.Kind != ProfileTaskSettings::SetScheme) continue;
        schedules.push_back(WeeklyTaskSchedule(task, local));
    }
    return schedules;
}

TaskSchedule WeeklyTaskSchedule(const ProfileTaskSettings& task, const std::tm& firstDay)
{
    TaskSchedule s;
    FileTimeToTimeOfDay(task.TimeOfDay, s.startHour, s.startMinute, s.startSecond);
    s.recurring = true;
    s.recurrence = kTaskRecurrenceWeekly;
    s.beginDay = static_cast<std::uint8_t>(firstDay.tm_mday);
    s.beginMonth = static_cast<std::uint8_t>(firstDay.tm_mon + 1);
    s.beginYear = static_cast<std::uint16_t>(firstDay.tm_year + 1900);
    s.hasEndDate = false;
    s.daysOfWeek = task.DaysOfWeek;
    s.wakeComputer = task.WakeClientForChange == ProfileTaskSettings::WakeForChange;
    return s;
}

std::vector<ProfileTaskSettings> CProfileSettings::GetPowerStateTasks() const
{
    std::vector<ProfileTaskSettings> tasks;
    for (const auto& task : m_tasks) {
        if (task.Kind == ProfileTaskSettings::SetPowerState) tasks.push_back(task);
    }
    return tasks;
}
