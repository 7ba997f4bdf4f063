#pragma once
// The service's one entry point to server communication: it owns the message
// factory, the forwarding listener and the communication object, and drives the
// process-wide message library.
#include <memory>

#include "common/QXLog.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/monitoring/SendLogsReceiver.h"
#include "pelluvin/messages/CSForwardingListener.h"
#include "pelluvin/messages/CSMsgLib.h"
#include "pelluvin/messages/MessageFactory.h"

class CNetworkService final : public ISendLogsReceiver {
    QX_CLASS_LOGGER("KestrovaQX.CNetworkService")

public:
    // The process's instance once loaded; before that a sanity failure.
    static CNetworkService& GetInstance();
    // Loads the process's instance unless it runs already.
    static void InitInstance();

    CNetworkService();
    ~CNetworkService() override;
    CNetworkService(const CNetworkService&) = delete;
    CNetworkService& operator=(const CNetworkService&) = delete;

    // Starts the message library (a failure is logged: the connection thread's
    // attempts then fail and are retried), the communication object, and takes
    // the monitoring manager's daily notice.
    void Load();
    // Ends the event pump, the connection thread (a connect or send under way
    // ends with the transport's shut-down) and the transport. The service may
    // load it again after.
    void Stop();
    bool IsStarted() const noexcept { return m_started; }

    void OnSleep();
    void OnWake();
    void OnUserLogin();
    void OnTimeToSendLogs() override;
    HRESULT GetConnectionInfo(ConnectionInfoRecord* record) const;

    CKestrova4Communication& Communication() noexcept { return *m_communication; }

private:
    // Loaded once: GetInstance answers from then on. Started: the library and
    // the threads run (until Stop).
    bool m_loaded = false;
    bool m_started = false;
    bool m_listenersRegistered = false;
    std::unique_ptr<CSForwardingListener> m_forwarding;
    CMessageFactory m_factory;
    std::unique_ptr<CKestrova4Communication> m_communication;
    CSMsgLib& m_msgLib;
};
