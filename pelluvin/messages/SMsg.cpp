#include "pelluvin/messages/SMsg.h"

#include <cstring>

#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgWriter.h"

void CSMsg::Serialize(std::int32_t& size, std::uint8_t* buffer)
{
    CMsgWriter counter;
    WriteFields(counter);
    const auto needed = checked_convert<std::int32_t>(counter.Size());
    if (buffer != nullptr && size >= needed) {
        CMsgWriter writer(counter.Size());
        WriteFields(writer);
        const auto body = writer.Data();
        if (!body.empty()) std::memcpy(buffer, body.data(), body.size());
    }
    size = needed;
}

std::int32_t CSMsg::GetSize() const
{
    CMsgWriter counter;
    WriteFields(counter);
    return checked_convert<std::int32_t>(counter.Size());
}

void CSMsg::WriteFields(CMsgWriter&) const {}
