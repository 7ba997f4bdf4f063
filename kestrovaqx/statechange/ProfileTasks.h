#pragma once
// The scheduled tasks of a power profile: the scheme switch, which makes the
// scheme of the task now current active, and the power-state tasks (a change of
// the PC's power state, or a switch to adaptive mode). The state-change manager
// schedules them; the scheduler's work-item runs call Prompt and DoIt.
#include <cstdint>
#include <optional>
#include <string>

#include "common/QWTask.h"
#include "common/QXLog.h"
#include "kestrovaqx/config/ProfileTaskSettings.h"
#include "kestrovaqx/power/StateChangeQuery.h"

class CStateChangeMgr;

// "Daily", "M-F" (the weekend bits do not count then), else "M", "T", "W",
// "Th", "F", "S", "Su" for each day, Monday first.
std::u16string DaysOfWeekText(std::uint8_t days);

// What a profile task's PowerState asks for; nothing for an unknown state.
struct ProfileTaskTarget {
    std::int32_t target = -1; // _ECPU_STATE; unused when adaptive
    bool reboot = false;
    bool adaptive = false;
};
std::optional<ProfileTaskTarget> MapProfilePowerState(std::int32_t powerState) noexcept;

class CPowerTask final : public IQWTask {
public:
    explicit CPowerTask(CStateChangeMgr& manager) noexcept : m_manager(manager) {}
    void Prompt(TaskPromptResult& result) override;
    void DoIt() override;

private:
    CStateChangeMgr& m_manager;
    QX_CLASS_LOGGER("KestrovaQX.CPowerTask")
};

class CStateChangeTask final : public IQWTask {
public:
    CStateChangeTask(CStateChangeMgr& manager, std::int32_t target, bool reboot, const ProfileTaskSettings& task);
    // Asks the users without the manager's lock, with the query's deadline.
    void Prompt(TaskPromptResult& result) override;
    // The users have been asked by Prompt: the change is carried out.
    void DoIt() override;
    // The request the users are asked with.
    _STATE_CHANGE_QUERY Request() const;

private:
    CStateChangeMgr& m_manager;
    std::int32_t m_target;
    std::u16string m_message;
    std::int32_t m_messageDisplayMinutes;
    std::int32_t m_allowUserSkip;
    std::int32_t m_allowUserDelay;
    std::int32_t m_maxDelayHours;
    std::int32_t m_reboot;
    std::int32_t m_closeAllApps;
    QX_CLASS_LOGGER("KestrovaQX.CStateChangeTask")
};

class CAdaptiveStateChangeTask final : public IQWTask {
public:
    explicit CAdaptiveStateChangeTask(CStateChangeMgr& manager) noexcept : m_manager(manager) {}
    // Runs; the hours are left as they are.
    void Prompt(TaskPromptResult& result) override;
    void DoIt() override;

private:
    CStateChangeMgr& m_manager;
    QX_CLASS_LOGGER("KestrovaQX.CAdaptiveStateChangeTask")
};
