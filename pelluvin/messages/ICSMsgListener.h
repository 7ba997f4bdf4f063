#pragma once
// The listener of one connection, to which CSForwardingListener hands that
// connection's messages and its end. The message is borrowed, as for
// ICSEvtListener.
#include "pelluvin/Pelluvin.h"
#include "pelluvin/messages/SMsg.h"

class ICSMsgListener {
public:
    virtual void HandleDisconnect(SOCKET sock) = 0;
    virtual void HandleMessage(SOCKET sock, CSMsg* msg) = 0;
    virtual ~ICSMsgListener() = default;
};
