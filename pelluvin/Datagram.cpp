#include "pelluvin/Datagram.h"

#include "common/ByteStream.h"

namespace pelluvin {

DatagramCheck CheckDatagram(const std::uint8_t* data, std::size_t received, std::size_t size) noexcept
{
    DatagramCheck check;
    if (size > received || received > kMaxDatagram) {
        check.verdict = DatagramVerdict::Truncated;
        return check;
    }
    if (data == nullptr || received < kFrameHeaderSize) return check;
    // The header fits (checked above), so the reader cannot raise.
    CByteReader header({data, kFrameHeaderSize});
    check.msgType = header.ReadInt32();
    check.length = header.ReadUInt32();
    check.verdict = check.length == received - kFrameHeaderSize ? DatagramVerdict::Ok : DatagramVerdict::LengthMismatch;
    return check;
}

} // namespace pelluvin
