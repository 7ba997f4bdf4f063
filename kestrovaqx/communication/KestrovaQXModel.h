#pragma once
// The service's model of the machine it runs on, as the server and the status
// interface are told about it.
#include "common/QXLog.h"

class PlatformDescription;

class CKestrovaQXModel {
    QX_CLASS_LOGGER("KestrovaQX.KestrovaQXModel")

public:
    // Fills the record from the machine, every value read afresh but the MAC
    // address (once per process). Despite its name it sends nothing. A value that
    // cannot be had is left empty (the DNS name and address read "UNKNOWN") and
    // said at debug level; nothing fails the whole record.
    static void SendClientConnect(PlatformDescription* platform);
};
