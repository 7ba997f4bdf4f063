#include "pelluvin/FrameAssembler.h"

#include <algorithm>
#include <cstring>

#include "common/ByteStream.h"

namespace pelluvin {

void CFrameAssembly::Clear() noexcept
{
    m_headerBytes = 0;
    m_msgType = 0;
    m_length = 0;
    m_bodyBytes = 0;
    m_body.reset();
}

struct FrameAssemblerAccess {
    static AssembleResult Feed(CFrameAssembly& a, const std::uint8_t* data, std::size_t size,
                               const std::function<void(ReceivedFrame&&)>& deliver)
    {
        while (size > 0) {
            if (a.m_headerBytes < kFrameHeaderSize) {
                const std::size_t take = std::min(size, kFrameHeaderSize - a.m_headerBytes);
                std::memcpy(a.m_header + a.m_headerBytes, data, take);
                a.m_headerBytes += take;
                data += take;
                size -= take;
                if (a.m_headerBytes < kFrameHeaderSize) break;
                CByteReader reader({a.m_header, kFrameHeaderSize});
                a.m_msgType = reader.ReadInt32();
                a.m_length = reader.ReadUInt32();
                if (a.m_length > kMaxFrameBody) {
                    const std::uint32_t bad = a.m_length;
                    a.Clear();
                    return {false, bad};
                }
                a.m_bodyBytes = 0;
                if (a.m_length > 0) a.m_body = std::make_unique_for_overwrite<std::uint8_t[]>(a.m_length);
            }
            const std::size_t take = std::min<std::size_t>(size, a.m_length - a.m_bodyBytes);
            if (take > 0) {
                std::memcpy(a.m_body.get() + a.m_bodyBytes, data, take);
                a.m_bodyBytes += static_cast<std::uint32_t>(take);
                data += take;
                size -= take;
            }
            if (a.m_bodyBytes == a.m_length) {
                ReceivedFrame frame{a.m_msgType, a.m_length, std::move(a.m_body)};
                a.Clear();
                deliver(std::move(frame));
            }
        }
        return {};
    }
};

AssembleResult AssembleFrames(CFrameAssembly& pending, const std::uint8_t* data, std::size_t size,
                              const std::function<void(ReceivedFrame&&)>& deliver)
{
    return FrameAssemblerAccess::Feed(pending, data, size, deliver);
}

} // namespace pelluvin
