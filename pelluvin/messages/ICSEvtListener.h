#pragma once
// What the event pump tells the service about one connection's events. Every
// call runs on the pump's thread, one event at a time, in queue order. The
// message passed is borrowed: the pump deletes it once the call returns.
#include "pelluvin/Pelluvin.h"
#include "pelluvin/messages/SMsg.h"

class ICSEvtListener {
public:
    virtual void HandleConnect(SOCKET sock) = 0;
    virtual void HandleDisconnect(SOCKET sock) = 0;
    virtual void HandleMessage(SOCKET sock, CSMsg* msg) = 0;
    // The body of a frame of this type could not be read.
    virtual void HandleDeserializeFailure(SOCKET sock, std::int32_t msgType) = 0;
    // HandleMessage raised for this message.
    virtual void HandleUnexpectedError(SOCKET sock, CSMsg* msg) = 0;
    virtual ~ICSEvtListener() = default;
};
