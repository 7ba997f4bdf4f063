#include "pelluvin/messages/VersionMsgs.h"

#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"

void CVersionMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(8)) m_version = reader.ReadVersion();
    reader.Finish(MSG_AT(DeserializeSite()));
}

void CVersionMsg::WriteFields(CMsgWriter& writer) const { writer.WriteVersion(m_version); }
