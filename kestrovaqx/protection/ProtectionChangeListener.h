#pragma once
// How the state-change manager hears that the running protected applications
// (those that hold off a sleep) went from none to some, or from some to none.
//
// The contract the listener keeps:
// - It is called after the application protection's lock is released, on the
//   thread of the update: the scheduler's wait thread (a protected process ended,
//   or the periodic check), or the thread that handed in new settings.
// - It must not block: no waiting for another thread (the state-change manager
//   busy with a power change included), a user, another process or the network.
//   The scheduler's wait thread serves every task of the service; a listener
//   that waits there stalls them all. It takes what it needs and returns;
//   lengthy work goes to its own thread.
// - It may call back into the application protection manager.
class IProtectionChangeListener {
public:
    virtual void OnProtectedStatusChange() = 0;

protected:
    virtual ~IProtectionChangeListener() = default;
};
