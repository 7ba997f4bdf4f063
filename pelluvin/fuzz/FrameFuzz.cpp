// Fuzz entry point of the frame assembler. The first byte picks how the rest is
// cut into chunks; the bytes then go through the assembler twice, whole and in
// those chunks, and both passes must give the same frames and the same verdict
// on an oversized header. Anything else (a crash, a sanitizer report, a
// difference) is a finding. The same bytes taken as one datagram must pass the
// datagram check exactly when they are one whole frame, and then give that frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "pelluvin/Datagram.h"
#include "pelluvin/FrameAssembler.h"

namespace {

struct Outcome {
    std::vector<std::int32_t> types;
    std::vector<std::vector<std::uint8_t>> bodies;
    bool ok = true;
    std::uint32_t badLength = 0;

    bool operator==(const Outcome&) const = default;
};

Outcome Run(const std::uint8_t* data, std::size_t size, std::uint8_t seed)
{
    Outcome outcome;
    pelluvin::CFrameAssembly pending;
    const auto deliver = [&](pelluvin::ReceivedFrame&& frame) {
        if ((frame.length == 0) != (frame.body == nullptr)) std::abort();
        outcome.types.push_back(frame.msgType);
        outcome.bodies.emplace_back(frame.body.get(), frame.body.get() + frame.length);
    };
    std::size_t pos = 0;
    std::uint32_t state = seed * 2654435761u + 1;
    while (pos < size && outcome.ok) {
        std::size_t chunk = size - pos;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            chunk = std::min<std::size_t>(chunk, 1 + (state >> 16) % (seed % 32 + 1));
        }
        const pelluvin::AssembleResult result = pelluvin::AssembleFrames(pending, data + pos, chunk, deliver);
        outcome.ok = result.ok;
        outcome.badLength = result.badLength;
        pos += chunk;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t seed = data[0];
    const Outcome whole = Run(data + 1, size - 1, 0);
    if (!(whole == Run(data + 1, size - 1, seed))) std::abort();

    // The datagram buffer holds at most kMaxDatagram bytes; more arrived means cut.
    const std::size_t received = std::min(size - 1, kMaxDatagram);
    const pelluvin::DatagramCheck check = pelluvin::CheckDatagram(data + 1, received, size - 1);
    const bool oneFrame = size - 1 <= kMaxDatagram && size - 1 >= kFrameHeaderSize &&
                          whole.ok && whole.types.size() == 1 &&
                          whole.bodies[0].size() + kFrameHeaderSize == size - 1;
    if ((check.verdict == pelluvin::DatagramVerdict::Ok) != oneFrame) std::abort();
    if (oneFrame && (check.msgType != whole.types[0] || check.length != whole.bodies[0].size())) std::abort();
    return 0;
}
