#pragma once
// An owned block of bytes and its count.
#include <cstdint>
#include <memory>

class CByteBuffer {
public:
    CByteBuffer() = default;
    CByteBuffer(CByteBuffer&&) noexcept = default;
    CByteBuffer& operator=(CByteBuffer&&) noexcept = default;
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    // Frees the present block and leaves `count` bytes, all 0.
    void Allocate(std::uint64_t count)
    {
        Free();
        if (count == 0) return;
        m_bytes = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(count));
        m_count = count;
    }
    void Free() noexcept
    {
        m_bytes.reset();
        m_count = 0;
    }

    std::uint8_t* Data() noexcept { return m_bytes.get(); }
    const std::uint8_t* Data() const noexcept { return m_bytes.get(); }
    std::uint64_t Size() const noexcept { return m_count; }
    bool Empty() const noexcept { return m_count == 0; }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::uint64_t m_count = 0;
};
