#pragma once
// The servers the connection thread tries: the "ServerList" registry value's
// entries and the order in which they are handed out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"

struct ServerEntry {
    std::u16string host;
    std::int32_t port = 0;
    bool operator==(const ServerEntry&) const = default;
};

// A port as "ServerPort" or a list entry gives it: 1 to 65535.
constexpr bool IsUsableServerPort(std::int64_t port) noexcept { return port >= 1 && port <= 65535; }

// The entries of a REG_MULTI_SZ value as read (UTF-16LE bytes): its strings in
// order up to the first empty one or the end of the bytes, a last string without
// its NUL included. Each string is split at its last ':'; the right part is read
// as a decimal number the way _wtol reads one (leading blanks, a sign, the digits
// up to the first other character). Strings without ':' and those whose port is
// not usable are skipped.
std::vector<ServerEntry> ParseServerList(std::span<const BYTE> bytes);

// The stored list, the position in it and how often the entry there has been
// handed out. Not thread-safe: the communication object calls it under its lock.
class CServerRotation {
public:
    // Takes a newly read list: when it differs from the stored one (count, or any
    // host, compared case-sensitively, or port, position by position) it replaces
    // it and the rotation starts again at its first entry. True when it did.
    bool Update(std::vector<ServerEntry> list);

    // The entry at the position, each handed out three times in a row before the
    // next; after the last the list starts again (so does a position at or past
    // the end). An empty host and port 0 when the list is empty.
    ServerEntry Next();

    // Resuming automatic connecting moves on to the next entry, its tries cleared.
    void Advance() noexcept
    {
        ++m_position;
        m_tries = 0;
    }

    const std::vector<ServerEntry>& Entries() const noexcept { return m_entries; }
    std::size_t Position() const noexcept { return m_position; }
    int Tries() const noexcept { return m_tries; }

private:
    std::vector<ServerEntry> m_entries;
    std::size_t m_position = 0;
    int m_tries = 0;
};
