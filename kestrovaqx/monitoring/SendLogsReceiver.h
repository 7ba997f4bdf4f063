#pragma once
// Who hears that it is time to announce the day's monitoring data to the server:
// the network service, once the service has one. Until then the announcement goes
// to CNoSendLogsReceiver and is dropped.
class ISendLogsReceiver {
public:
    // Called on a work-item thread of the scheduler, with no lock of the
    // monitoring manager held.
    virtual void OnTimeToSendLogs() = 0;

protected:
    virtual ~ISendLogsReceiver() = default;
};

class CNoSendLogsReceiver final : public ISendLogsReceiver {
public:
    void OnTimeToSendLogs() override {}
};
