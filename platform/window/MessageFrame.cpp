#include "platform/window/MessageFrame.h"

#include <algorithm>

namespace plat::window::detail {

namespace {

constexpr std::uint32_t kMagic = 0x4D57514B; // "KQWM"
constexpr std::uint64_t kInputSynchronousFlag = 1;

void Put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t Get(std::string_view bytes, std::size_t at, int size)
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

} // namespace

std::string EncodeFrame(const Frame& frame)
{
    const std::size_t units = std::min(frame.text.size(), kMaxFrameText);
    std::string out;
    out.reserve(kFrameHeader + kFrameFixedBody + 2 * units);
    Put(out, kMagic, 4);
    Put(out, kFrameFixedBody + 2 * units, 4);
    Put(out, static_cast<std::uint8_t>(frame.kind), 1);
    Put(out, static_cast<std::uint8_t>(frame.payload), 1);
    Put(out, frame.kind == FrameKind::Send && frame.inputSynchronous ? kInputSynchronousFlag : 0, 2);
    Put(out, frame.window, 4);
    Put(out, frame.message, 4);
    Put(out, 0, 4);
    Put(out, frame.wParam, 8);
    Put(out, frame.lParam, 8);
    Put(out, units, 4);
    for (std::size_t i = 0; i < units; ++i) Put(out, frame.text[i], 2);
    return out;
}

DecodeResult DecodeFrame(std::string_view bytes, Frame* frame, std::size_t* consumed)
{
    if (bytes.size() < kFrameHeader) return DecodeResult::Incomplete;
    if (Get(bytes, 0, 4) != kMagic) return DecodeResult::Malformed;
    const std::uint64_t body = Get(bytes, 4, 4);
    if (body < kFrameFixedBody || body > kMaxFrameBody) return DecodeResult::Malformed;
    if (bytes.size() - kFrameHeader < body) return DecodeResult::Incomplete;
    const std::string_view b = bytes.substr(kFrameHeader, body);
    const auto kind = static_cast<std::uint8_t>(Get(b, 0, 1));
    const auto payload = static_cast<std::uint8_t>(Get(b, 1, 1));
    const std::uint64_t flags = Get(b, 2, 2);
    const bool send = kind == static_cast<std::uint8_t>(FrameKind::Send);
    if (kind < 1 || kind > 3 || payload > 4 || (flags & ~(send ? kInputSynchronousFlag : 0)) != 0 || Get(b, 12, 4) != 0)
        return DecodeResult::Malformed;
    const std::uint64_t units = Get(b, 32, 4);
    if (units * 2 != body - kFrameFixedBody) return DecodeResult::Malformed;
    frame->kind = static_cast<FrameKind>(kind);
    frame->payload = static_cast<Payload>(payload);
    frame->inputSynchronous = (flags & kInputSynchronousFlag) != 0;
    frame->window = static_cast<std::uint32_t>(Get(b, 4, 4));
    frame->message = static_cast<std::uint32_t>(Get(b, 8, 4));
    frame->wParam = Get(b, 16, 8);
    frame->lParam = Get(b, 24, 8);
    frame->text.resize(units);
    for (std::size_t i = 0; i < units; ++i) frame->text[i] = static_cast<char16_t>(Get(b, kFrameFixedBody + 2 * i, 2));
    *consumed = kFrameHeader + body;
    return DecodeResult::Complete;
}

} // namespace plat::window::detail
