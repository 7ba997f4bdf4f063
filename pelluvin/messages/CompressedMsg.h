#pragma once
// The base of every message whose body is a zlib-compressed payload:
//   int32 compressed size C (1 to 2,097,144), int32 payload size U (above 0),
//   C bytes of a zlib stream (zlib's compress format) that inflates to U bytes.
// A payload is compressed once, when it is set; Serialize copies the compressed
// form. A message is either empty or holds a payload and its compressed form.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelluvin/messages/SMsg.h"

class CMsgReader;

class CCompressedMsg : public CSMsg {
public:
    // The largest compressed size, which keeps a body within the transport's
    // largest frame.
    static constexpr std::int32_t kMaxCompressedSize = 2097144;
    // Before a received payload is given room: at most 64 MiB, and no more than a
    // deflate stream of C bytes can expand to (zlib's largest ratio, 1032 to 1).
    static constexpr std::int32_t kMaxUncompressedSize = 64 * 1024 * 1024;
    static constexpr std::int64_t kMaxExpansion = 1032;
    // The server's requests (inventory, wake-up and configuration documents) are
    // a few kilobytes: a larger one is refused before it is inflated, so a small
    // frame cannot cost the one message thread 64 MiB and seconds of work.
    static constexpr std::int32_t kMaxRequestUncompressedSize = 1024 * 1024;

    explicit CCompressedMsg(std::int32_t type) noexcept : CSMsg(type) {}

    // Size C + 8; the fill pass writes the body through WriteCompressedWithSizes.
    void Serialize(std::int32_t& size, std::uint8_t* buffer) override;
    std::int32_t GetSize() const override;
    // An empty body leaves the message as it is; a malformed one leaves it empty.
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    // Replaces the payload with a copy of the bytes and compresses it at once. An
    // empty payload, a compressor failure or a compressed form over
    // kMaxCompressedSize (one its receiver would refuse) raises and leaves the
    // message empty.
    void SetUncompressed(std::span<const std::uint8_t> payload);
    std::span<const std::uint8_t> GetUncompressed() const noexcept { return m_uncompressed; }
    // The payload size a received body declared when it was over this message's
    // cap: the body was not inflated and the message is empty. 0 otherwise.
    std::int32_t GetRefusedSize() const noexcept { return m_refusedSize; }
    // Writes the payload unchanged to the file (UTF-16 path) through the atomic
    // write: a failure raises COSException and leaves the file as it was.
    void SaveUncompressed(const std::u16string& fileName) const;
    void Clear() noexcept;

protected:
    // A message whose received payload may be at most maxUncompressed bytes.
    CCompressedMsg(std::int32_t type, std::int32_t maxUncompressed) noexcept
        : CSMsg(type), m_maxUncompressed(maxUncompressed)
    {
    }

    // Writes C, U and the compressed bytes to `output`, which holds C + 8 bytes.
    void WriteCompressedWithSizes(std::uint8_t* output) const;
    // Reads and checks C and U before any room is made for them.
    static void ReadCompressedSizes(CMsgReader& reader, std::int32_t& compressedSize, std::int32_t& uncompressedSize);

private:
    std::vector<std::uint8_t> m_compressed;
    std::vector<std::uint8_t> m_uncompressed;
    std::int32_t m_maxUncompressed = kMaxUncompressedSize;
    std::int32_t m_refusedSize = 0;
};
