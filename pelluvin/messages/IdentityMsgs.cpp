#include "pelluvin/messages/IdentityMsgs.h"

#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"

void CRejectConnectMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(4)) m_minutes = reader.ReadInt32();
    reader.Finish(MSG_AT("CRejectConnectMsg::Deserialize"));
}

void CRejectConnectMsg::WriteFields(CMsgWriter& writer) const { writer.WriteInt32(m_minutes); }

void CUnknownMsgTypeMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(12)) {
        m_unknownType = reader.ReadInt32();
        m_serverVersion = reader.ReadVersion();
    }
    reader.Finish(MSG_AT("CUnknownMsgTypeMsg::Deserialize"));
}

void CUnknownMsgTypeMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(m_unknownType);
    writer.WriteVersion(m_serverVersion);
}

void COneStringMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    m_text.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(4)) reader.ReadString(m_text);
    reader.Finish(MSG_AT(m_deserializeSite));
}

void COneStringMsg::WriteFields(CMsgWriter& writer) const { writer.WriteString(m_text); }

void CSetGroupInfoMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    for (auto& text : m_info) text.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(4 * m_info.size())) {
        for (auto& text : m_info) reader.ReadString(text);
    }
    reader.Finish(MSG_AT("CSetGroupInfoMsg::Deserialize"));
}

void CSetGroupInfoMsg::WriteFields(CMsgWriter& writer) const
{
    for (const auto& text : m_info) writer.WriteString(text);
}
