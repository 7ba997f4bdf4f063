#include "kestrovaqx/Store/EventTypes.h"

const char* CpuStateToString(std::int32_t cpuState) noexcept
{
    switch (cpuState) {
    case CPU_STATE_ON: return "ON";
    case CPU_STATE_SUSPEND: return "SUSPEND";
    case CPU_STATE_HIBERNATE: return "HIBERNATE";
    case CPU_STATE_OFF: return "OFF";
    case CPU_STATE_STOP: return "STOP";
    default: return "unknown";
    }
}
