#pragma once
// The frames a message travels in between processes. Little-endian:
//     u32 magic "KQWM"   u32 body length (at most kMaxFrameBody)
//     body: u8 kind, u8 payload, u16 flags, u32 window, u32 message, u32 0,
//           u64 wParam, u64 lParam, u32 text units, the text (UTF-16LE)
// A reply carries the procedure's answer in lParam and the last error in wParam.
// The one flag (bit 0) marks a send the system makes input-synchronously.
// What a pointer would carry on Windows travels typed (Payload) in the text and
// the numbers.
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::window::detail {

enum class FrameKind : std::uint8_t { Post = 1, Send = 2, Reply = 3 };
enum class Payload : std::uint8_t {
    None = 0,        // wParam and lParam are numbers
    TextIn = 1,      // lParam: the text
    TextOut = 2,     // wParam: room for the answer's text (units, terminator included)
    ItemState = 3,   // LVITEMW's state (low 32 bits of lParam) and mask (high)
    ItemTextOut = 4, // lParam: room for the item's text; the reply carries it
};

struct Frame {
    FrameKind kind = FrameKind::Post;
    Payload payload = Payload::None;
    std::uint32_t window = 0;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::uint64_t lParam = 0;
    std::u16string text;
    bool inputSynchronous = false; // a send only
};

inline constexpr std::size_t kFrameHeader = 8;
inline constexpr std::size_t kFrameFixedBody = 36;
// A title's worth of text and the fixed fields.
inline constexpr std::size_t kMaxFrameText = 32768;
inline constexpr std::size_t kMaxFrameBody = kFrameFixedBody + 2 * kMaxFrameText;

std::string EncodeFrame(const Frame& frame);

enum class DecodeResult { Complete, Incomplete, Malformed };
// Decodes the frame at the start of `bytes`; `consumed` its size when complete.
DecodeResult DecodeFrame(std::string_view bytes, Frame* frame, std::size_t* consumed);

// While on, the sends this thread makes to another process's windows are
// input-synchronous, as the system's own log-off is (kplat's, when a test asks).
void SetSendsInputSynchronous(bool on);

} // namespace plat::window::detail
