#pragma once
// How the rest of the service hears of configuration changes: one interface per
// kind, each with one operation, registered with CClientConfigMgr during start-up
// and never removed.
//
// The contract every listener keeps:
// - It is called on the thread of the change (a communication thread, the
//   scheduler's wait thread, the configuration-folder watcher or the start-up
//   thread) while that thread holds the configuration manager's lock. The lock is
//   re-entrant, so the listener may call back into the manager on the same thread.
// - It must not block: no waiting for another thread, a user, another process or
//   the network. It copies what it needs (a settings argument is valid only
//   during the call) and returns; lengthy work goes to its own thread.
// - It takes its own locks only after the manager's (the manager's lock is the
//   outermost of the service).
// - An exception it lets out is logged by the manager and the remaining
//   listeners of the list are still called; the change itself stands.
// - The same listener registered twice is called twice; a listener registered
//   after a change does not hear of that change.
#include <cstdint>

class CAppProtSettings;
class CMonitorSettings;
class CProfileSettings;
class CSleepTimerSettings;
class CTraceLogSettings;
class CWakeUpSettings;

class IMonitorSettingsChangeListener {
public:
    virtual void OnMonitorSettingsChange(const CMonitorSettings& settings) = 0;

protected:
    virtual ~IMonitorSettingsChangeListener() = default;
};

class IProfileSettingsChangeListener {
public:
    virtual void OnProfileSettingsChange(const CProfileSettings& settings) = 0;

protected:
    virtual ~IProfileSettingsChangeListener() = default;
};

class IAppProtSettingsChangeListener {
public:
    virtual void OnAppProtSettingsChange(const CAppProtSettings& settings) = 0;

protected:
    virtual ~IAppProtSettingsChangeListener() = default;
};

class ITraceSettingsChangeListener {
public:
    virtual void OnTraceSettingsChange(const CTraceLogSettings& settings) = 0;

protected:
    virtual ~ITraceSettingsChangeListener() = default;
};

class IWakeUpSettingsChangeListener {
public:
    virtual void OnWakeUpSettingsChange(const CWakeUpSettings& settings) = 0;

protected:
    virtual ~IWakeUpSettingsChangeListener() = default;
};

// Whether this client is the wake-on-LAN proxy of its subnet.
class IWOWChangeListener {
public:
    virtual void OnWOWSettingsChange(bool isProxy) = 0;

protected:
    virtual ~IWOWChangeListener() = default;
};

// Whether the PC is to stay on.
class IAlwaysOnChangeListener {
public:
    virtual void OnAlwaysOnSettingsChange(bool alwaysOn) = 0;

protected:
    virtual ~IAlwaysOnChangeListener() = default;
};

// The keep-alive interval of the server connection, in seconds.
class IKeepAliveChangeListener {
public:
    virtual void OnKeepAliveSettingsChange(std::int32_t interval) = 0;

protected:
    virtual ~IKeepAliveChangeListener() = default;
};

// Implemented by the monitoring and store manager; the configuration manager
// keeps no list of it.
class ISleepTimerChangeListener {
public:
    virtual void OnSleepTimerSettingsChange(const CSleepTimerSettings& settings) = 0;

protected:
    virtual ~ISleepTimerChangeListener() = default;
};
