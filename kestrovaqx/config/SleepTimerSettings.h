#pragma once
// The idle sleep timer of one power scheme; the monitor gives the values their effect.
#include <cstdint>
#include <string>

class CSleepTimerSettings {
public:
    static constexpr const char16_t* kDefaultMessage =
        u"As an energy conservation measure, this system will suspend due to lack of user activity.";

    std::int32_t Enabled = 1;          // 0 or 1
    std::int32_t Reserved = 0;         // set by neither the XML nor the server record
    std::int32_t IdleThreshold = 5;    // minutes beyond the system's standby or hibernate time-out
    std::int32_t CPUBusyThreshold = 20;     // percent; 0: not measured
    std::int32_t DiskBusyThreshold = 20;    // percent; 0: not measured
    std::int32_t NetworkBusyThreshold = 2500; // IP datagrams per second; 0: not measured
    std::int32_t MessageDisplayMinutes = 1;
    std::u16string Message = kDefaultMessage;

    std::u16string GetMessage() const { return Message; }

    friend bool operator==(const CSleepTimerSettings&, const CSleepTimerSettings&) = default;
};
