#pragma once
// A request for a change of the PC's power state, as the state-change manager
// receives it from its requesters (the server, the idle sleep timer, a profile
// task) and hands it on to the users' countdown dialogs.
#include <cstdint>
#include <string>
#include <string_view>

// Who asked for the change.
enum StateChangeOrigin : std::int32_t {
    OriginServer = 0,
    OriginSleepTimer = 1,
    OriginProfileTask = 2,
};

struct _STATE_CHANGE_QUERY {
    static constexpr const char16_t* kDefaultMessage = u"As an energy conservation measure, this system will shutdown.";

    explicit _STATE_CHANGE_QUERY(std::int32_t origin) noexcept : Origin(origin) {}

    // Replaces the text shown to the users.
    void SetMessage(std::u16string_view message) { Message.assign(message); }
    std::u16string GetMessage() const { return Message; }

    std::int32_t Origin;                 // StateChangeOrigin
    std::int32_t TargetState = -1;       // _ECPU_STATE: 0 on, 1 standby, 2 hibernate, 3 off; -1 none
    std::int32_t Force = 0;              // skip the protected-application test; with 3, forced exit
    std::int32_t Reboot = 0;             // with 3: restart instead of power off
    std::u16string Message = kDefaultMessage;
    std::int32_t CancelOnUserInput = 0;  // user input during the countdown ends it as a skip
    std::int32_t CountdownMinutes = 5;
    std::int32_t SkipAllowed = 0;
    std::int32_t MaxDelayHours = 0;      // 0: no delay offered
};
