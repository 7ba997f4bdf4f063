#pragma once
// A connection to one WMI namespace ("root\CIMV2", "root\WMI") that runs WQL queries.
// The constructor puts the calling thread into the multithreaded COM apartment and
// the destructor takes it out again, so a connection and its result sets are made,
// used and dropped on one thread. Failures raise (see CWMIResultSet).
#include <string>

#include "common/WMINotSupported.h"
#include "common/WMIResultSet.h"
#include "platform/wmi/Wbem.h"

class CWMIConnection {
public:
    CWMIConnection();
    ~CWMIConnection();
    CWMIConnection(const CWMIConnection&) = delete;
    CWMIConnection& operator=(const CWMIConnection&) = delete;

    // Connects to the namespace; nothing happens when connected to that same
    // namespace (exact text) already. A failure leaves the connection disconnected.
    void Connect(const std::u16string& wmiNamespace);
    void Disconnect() noexcept;
    bool IsConnected() const noexcept { return static_cast<bool>(m_services); }
    const std::u16string& GetNamespace() const noexcept { return m_namespace; }

    CWMIResultSet ExecuteQuery(const char16_t* query);
    CWMIResultSet ExecuteQuery(const std::u16string& query);

private:
    std::u16string m_namespace;
    CComPtr<IWbemServices> m_services;
    bool m_comInitialized = false;
};
