#include "pelluvin/messages/CompressedMsg.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

#include "common/AtomicFile.h"
#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/WireLimits.h"

void CCompressedMsg::Serialize(std::int32_t& size, std::uint8_t* buffer)
{
    const std::int32_t needed = GetSize();
    if (buffer != nullptr && size >= needed) WriteCompressedWithSizes(buffer);
    size = needed;
}

std::int32_t CCompressedMsg::GetSize() const { return checked_convert<std::int32_t>(m_compressed.size() + 8); }

void CCompressedMsg::WriteCompressedWithSizes(std::uint8_t* output) const
{
    constexpr const char* kSite = "CCompressedMsg::WriteCompressedWithSizes";
    if (m_compressed.empty()) ThrowSanityFailure(MSG_AT(kSite), u"Passed a NULL input buffer.");
    if (output == nullptr) ThrowSanityFailure(MSG_AT(kSite), u"Passed a NULL output buffer.");
    const auto compressedSize = checked_convert<std::int32_t>(m_compressed.size());
    const auto uncompressedSize = checked_convert<std::int32_t>(m_uncompressed.size());
    CByteWriter sizes(8);
    sizes.WriteInt32(compressedSize);
    sizes.WriteInt32(uncompressedSize);
    std::memcpy(output, sizes.Data().data(), 8);
    std::memcpy(output + 8, m_compressed.data(), m_compressed.size());
}

void CCompressedMsg::ReadCompressedSizes(CMsgReader& reader, std::int32_t& compressedSize,
                                         std::int32_t& uncompressedSize)
{
    constexpr const char* kSite = "CCompressedMsg::ReadCompressedSizes";
    compressedSize = reader.ReadInt32();
    uncompressedSize = reader.ReadInt32();
    if (compressedSize < 1 || compressedSize > kMaxCompressedSize) {
        ThrowSanityFailure(MSG_AT(kSite), u"Compressed size out of range in protocol");
    }
    if (uncompressedSize <= 0) ThrowSanityFailure(MSG_AT(kSite), u"Uncompressed size is a negative value");
    if (uncompressedSize > kMaxUncompressedSize || uncompressedSize > kMaxExpansion * compressedSize) {
        ThrowSanityFailure(MSG_AT(kSite), u"Uncompressed size out of range in protocol");
    }
}

void CCompressedMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    constexpr const char* kSite = "CCompressedMsg::Deserialize";
    if (length <= 0) return;
    CMsgReader reader(length, body);
    if (reader.HasBody()) {
        Clear();
        try {
            std::int32_t compressedSize = 0;
            std::int32_t uncompressedSize = 0;
            ReadCompressedSizes(reader, compressedSize, uncompressedSize);
            const auto stream = reader.ReadRecord(static_cast<std::size_t>(compressedSize));
            if (uncompressedSize > m_maxUncompressed) {
                // Well formed but too large for this message: its handler says so.
                reader.Finish(MSG_AT(kSite));
                m_refusedSize = uncompressedSize;
                return;
            }
            m_compressed.assign(stream.begin(), stream.end());
            m_uncompressed.resize(static_cast<std::size_t>(uncompressedSize));
            uLongf inflated = static_cast<uLongf>(uncompressedSize);
            const int result = uncompress(m_uncompressed.data(), &inflated, m_compressed.data(),
                                          static_cast<uLong>(m_compressed.size()));
            if (result != Z_OK) {
                ThrowSanityFailure(MSG_AT(kSite), u"Call to {0:%s} failed with {1:%d}.", u"uncompress", result);
            }
            // zlib reports success for a stream that ends early.
            if (inflated != static_cast<uLongf>(uncompressedSize)) {
                ThrowSanityFailure(MSG_AT(kSite), u"The uncompressed data is not of the expected size.");
            }
            reader.Finish(MSG_AT(kSite));
        } catch (...) {
            Clear();
            throw;
        }
        return;
    }
    reader.Finish(MSG_AT(kSite));
}

void CCompressedMsg::SetUncompressed(std::span<const std::uint8_t> payload)
{
    constexpr const char* kSite = "CCompressedMsg::SetUncompressed";
    Clear();
    if (payload.empty()) ThrowSanityFailure(MSG_AT(kSite), u"Received an invalid size for the uncompressed data.");
    try {
        (void)checked_convert<std::int32_t>(payload.size());
        m_uncompressed.assign(payload.begin(), payload.end());
        uLongf compressedSize = compressBound(static_cast<uLong>(payload.size()));
        m_compressed.resize(compressedSize);
        const int result = compress(m_compressed.data(), &compressedSize, m_uncompressed.data(),
                                    static_cast<uLong>(m_uncompressed.size()));
        if (result != Z_OK) ThrowSanityFailure(MSG_AT(kSite), u"Call to {0:%s} failed with {1:%d}.", u"compress", result);
        if (compressedSize > static_cast<uLongf>(kMaxCompressedSize)) {
            ThrowSanityFailure(MSG_AT(kSite), u"Compressed size out of range in protocol");
        }
        m_compressed.resize(compressedSize);
    } catch (...) {
        Clear();
        throw;
    }
}

void CCompressedMsg::SaveUncompressed(const std::u16string& fileName) const
{
    WriteFileAtomically(fileName,
                        std::string_view(reinterpret_cast<const char*>(m_uncompressed.data()), m_uncompressed.size()));
}

void CCompressedMsg::Clear() noexcept
{
    m_compressed.clear();
    m_compressed.shrink_to_fit();
    m_uncompressed.clear();
    m_uncompressed.shrink_to_fit();
    m_refusedSize = 0;
}
