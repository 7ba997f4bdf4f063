#pragma once
// The check of one received datagram: one frame with its 8-byte header, nothing
// after the body and nothing missing. Datagrams come from anyone who can reach
// the port, so the check trusts only the bytes that arrived.
#include <cstddef>
#include <cstdint>

#include "pelluvin/Pelluvin.h"

namespace pelluvin {

enum class DatagramVerdict { Ok, Truncated, TooShort, LengthMismatch };

struct DatagramCheck {
    DatagramVerdict verdict = DatagramVerdict::TooShort;
    std::int32_t msgType = 0;
    std::uint32_t length = 0; // the header's length field (the body when Ok)
};

// `size` is the datagram's real size as the socket reported it, which may exceed
// the `received` bytes that fit the buffer.
DatagramCheck CheckDatagram(const std::uint8_t* data, std::size_t received, std::size_t size) noexcept;

} // namespace pelluvin
