#pragma once
// The base of every message of the wire protocol. A message knows its fixed type
// number, writes itself as a body in two passes (size, then fill) and reads a
// received body. Bodies are little-endian with no gaps between fields.
#include <cstdint>

class CMsgWriter;

class CSMsg {
public:
    explicit CSMsg(std::int32_t type) noexcept : m_type(type) {}
    virtual ~CSMsg() = default;
    CSMsg(const CSMsg&) = delete;
    CSMsg& operator=(const CSMsg&) = delete;

    // Stores the body's size S in `size`; when `buffer` is given and `size` was at
    // least S on entry, writes the whole body to it first. A sender calls it with
    // size 0 and no buffer, allocates S bytes and calls it again.
    virtual void Serialize(std::int32_t& size, std::uint8_t* buffer);
    // Reads a received body (which may be null) into the fields. A malformed body
    // raises CQuorlanException (after logging the failure); the message is then
    // not to be used.
    virtual void Deserialize(std::int32_t length, const std::uint8_t* body) = 0;
    // The body's size, writing nothing.
    virtual std::int32_t GetSize() const;

    std::int32_t GetType() const noexcept { return m_type; }

    // Set by the event pump on the message it builds from the UDP listener's own
    // time-up event; nothing read from the wire sets it.
    bool IsListenerTimeUp() const noexcept { return m_listenerTimeUp; }
    void MarkListenerTimeUp() noexcept { m_listenerTimeUp = true; }

protected:
    // The body's fields in wire order, written through `writer`; both passes of
    // Serialize run it. Messages that replace Serialize need not give it.
    virtual void WriteFields(CMsgWriter& writer) const;

private:
    std::int32_t m_type;
    bool m_listenerTimeUp = false;
};
