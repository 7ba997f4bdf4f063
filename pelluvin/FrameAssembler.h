#pragma once
// Cutting a connection's byte stream into frames. The stream arrives in chunks
// of any size; what a chunk leaves unfinished waits in the connection's
// CFrameAssembly for the next one. Each body is allocated once, at the size its
// header gives after that size has been checked, and filled in place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "pelluvin/Pelluvin.h"

namespace pelluvin {

struct ReceivedFrame {
    std::int32_t msgType = 0;
    std::uint32_t length = 0;
    std::unique_ptr<std::uint8_t[]> body; // null for length 0
};

class CFrameAssembly {
public:
    // True when no part of a frame is waiting.
    bool IsEmpty() const noexcept { return m_headerBytes == 0; }
    void Clear() noexcept;

private:
    friend struct FrameAssemblerAccess;
    std::uint8_t m_header[kFrameHeaderSize] = {};
    std::size_t m_headerBytes = 0;
    std::int32_t m_msgType = 0;
    std::uint32_t m_length = 0;
    std::uint32_t m_bodyBytes = 0;
    std::unique_ptr<std::uint8_t[]> m_body;
};

struct AssembleResult {
    // False when a header claimed more than kMaxFrameBody; the frames before it
    // were delivered, the rest of the stream is worthless.
    bool ok = true;
    std::uint32_t badLength = 0;
};

// Feeds one chunk. Every frame it completes goes to deliver, in stream order.
AssembleResult AssembleFrames(CFrameAssembly& pending, const std::uint8_t* data, std::size_t size,
                              const std::function<void(ReceivedFrame&&)>& deliver);

} // namespace pelluvin
