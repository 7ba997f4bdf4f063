#include "pelluvin/messages/BinaryMsg.h"

#include <cstring>

#include "common/ErrorReporting.h"
#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"

void CBinaryMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    constexpr const char* kSite = "CBinaryMsg::Deserialize";
    m_data.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(4)) {
        const std::int32_t count = reader.ReadInt32();
        if (count < 0) ThrowSanityFailure(MSG_AT("ReadBinary"), kMsgSmallerThanExpected);
        // A block the body does not hold is never given room.
        if (static_cast<std::size_t>(count) > reader.Remaining()) ThrowSanityFailure(MSG_AT(kSite), kMsgLargerThanExpected);
        const auto bytes = reader.ReadRecord(static_cast<std::size_t>(count));
        m_data.assign(bytes.begin(), bytes.end());
    }
    reader.Finish(MSG_AT(kSite));
}

void CBinaryMsg::GetData(std::int32_t& capacity, std::uint8_t* data) const
{
    const auto count = checked_convert<std::int32_t>(m_data.size());
    if (count > 0 && data != nullptr && capacity >= count) std::memcpy(data, m_data.data(), m_data.size());
    capacity = count;
}

void CBinaryMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(checked_convert<std::int32_t>(m_data.size()));
    writer.WriteBytes(m_data);
}
