#pragma once
// The days and times of a Task Scheduler work item: what CScheduler::AddTask
// receives and a scheduled task copies.
#include <cstdint>

struct TaskSchedule {
    std::uint8_t startHour = 0;
    std::uint8_t startMinute = 0;
    std::uint8_t startSecond = 0; // used only when matching a start against the schedule
    bool recurring = false;       // false: one start at the begin date
    std::int32_t recurrence = 0;  // 0 daily, 1 weekly
    std::uint8_t beginDay = 0;
    std::uint8_t beginMonth = 0;
    std::uint16_t beginYear = 0;
    bool hasEndDate = false;
    std::uint8_t endDay = 0;
    std::uint8_t endMonth = 0;
    std::uint16_t endYear = 0;
    std::uint8_t daysOfWeek = 0; // weekly: bit 0 Monday ... bit 6 Sunday
    bool wakeComputer = false;
};

inline constexpr std::int32_t kTaskRecurrenceDaily = 0;
inline constexpr std::int32_t kTaskRecurrenceWeekly = 1;
