#include "pelluvin/messages/ClientInfoMsg.h"

#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"

void CClientInfoMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    m_records.clear();
    CMsgReader reader(length, body);
    if (reader.HasBody()) {
        const std::int32_t count = reader.ReadInt32();
        // Records are taken while they fit; the announced count buys no room.
        for (std::int32_t i = 0; i < count; ++i) {
            if (reader.Remaining() < NetworkAdapterRecord::kSize) return;
            m_records.push_back(NetworkAdapterRecord::Read(reader));
        }
        for (std::u16string* text : {&m_computerName, &m_domainName, &m_localAddress, &m_reserved}) {
            if (reader.Remaining() == 0) return;
            reader.ReadString(*text);
        }
        if (reader.Remaining() < 4) return;
        m_batteryState = reader.ReadInt32();
    }
    reader.Finish(MSG_AT("CClientInfoMsg::Deserialize"));
}

void CClientInfoMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(checked_convert<std::int32_t>(m_records.size()));
    for (const auto& record : m_records) record.Write(writer);
    writer.WriteString(m_computerName);
    writer.WriteString(m_domainName);
    writer.WriteString(m_localAddress);
    writer.WriteString(m_reserved);
    writer.WriteInt32(m_batteryState);
}
