#pragma once
// How the message library asks for an empty message of a received type number.
#include <cstdint>
#include <memory>

#include "pelluvin/messages/SMsg.h"

class ICSMsgFactory {
public:
    // A new, freshly constructed message for the type number, or null when it
    // could not be allocated. The caller owns it.
    virtual std::unique_ptr<CSMsg> CreateMsg(std::int32_t type) = 0;
    virtual ~ICSMsgFactory() = default;
};
