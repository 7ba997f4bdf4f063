#include "pelluvin/messages/OneByteMsgs.h"

#include "pelluvin/messages/MsgWriter.h"

void COneByteMsg::Deserialize(std::int32_t, const std::uint8_t*) {}

void COneByteMsg::WriteFields(CMsgWriter& writer) const { writer.WriteUInt8(1); }

void CRequestWOLStatusMsg::Serialize(std::int32_t&, std::uint8_t*) {}

void CRequestWOLStatusMsg::Deserialize(std::int32_t, const std::uint8_t*) {}
