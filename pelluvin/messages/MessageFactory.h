#pragma once
// Makes the empty message for a received type number from the catalogue. A number
// without a row (30 included) gives a CBadMsg of type 30, whatever was received,
// so an unknown frame is consumed and reaches its handler as such. Keeps no state:
// any thread may call it at any time.
#include <cstdint>
#include <memory>

#include "pelluvin/messages/ICSMsgFactory.h"

class CMessageFactory final : public ICSMsgFactory {
public:
    std::unique_ptr<CSMsg> CreateMsg(std::int32_t type) override;
};
