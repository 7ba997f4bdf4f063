#pragma once
// Routes the event pump's events to the listener registered for their socket.
// Messages and disconnects go to the socket's listener, or else to the default
// listener (may be null); a disconnect also removes the registration. Connects
// and failures go to the default listener only. Listeners are called after the
// lock is released, so a handler may register or remove listeners. Nothing
// registered is owned.
#include <map>
#include <mutex>

#include "pelluvin/messages/ICSEvtListener.h"
#include "pelluvin/messages/ICSMsgListener.h"

class CSForwardingListener : public ICSEvtListener {
public:
    explicit CSForwardingListener(ICSEvtListener* defaultListener);
    ~CSForwardingListener() override;
    CSForwardingListener(const CSForwardingListener&) = delete;
    CSForwardingListener& operator=(const CSForwardingListener&) = delete;

    // Replaces the socket's registration when there is one.
    void AddListener(SOCKET sock, ICSMsgListener* listener);
    void RemoveListener(SOCKET sock);

    void HandleConnect(SOCKET sock) override;
    void HandleDisconnect(SOCKET sock) override;
    void HandleMessage(SOCKET sock, CSMsg* msg) override;
    void HandleDeserializeFailure(SOCKET sock, std::int32_t msgType) override;
    void HandleUnexpectedError(SOCKET sock, CSMsg* msg) override;

private:
    ICSEvtListener* const m_default;
    std::recursive_mutex m_mutex;
    std::map<SOCKET, ICSMsgListener*> m_listeners;
};
