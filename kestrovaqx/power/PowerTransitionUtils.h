#pragma once
// The service's means to change the PC's power state: shut Windows down, power
// it off or restart it, hibernate it or put it to sleep. Every failure raises
// (COSException for a failed system call, CQuorlanException for a sanity
// failure). The state-change manager calls these once the users and the scripts
// have agreed to a transition.
struct ShutOffOptions {
    ShutOffOptions() : reboot(false), force(false) {}
    bool reboot;
    bool force;
};

class IPowerTransitionUtils {
public:
    virtual void ShutOff(ShutOffOptions& options) = 0;
    virtual void Hibernate() = 0;
    virtual void Suspend() = 0;
    virtual ~IPowerTransitionUtils() = default;
};

// The process-wide instance, made on the first call; never null, never freed.
IPowerTransitionUtils* GetPowerTransitionUtils();
