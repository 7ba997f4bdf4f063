#pragma once
// How often a connection's malformed messages reach the log: the first
// kLinesPerMinute of each minute in full, the rest only counted, and one line a
// minute says how many were left out. A peer sending nothing but broken frames
// would otherwise rotate every log file away within a second. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>

#include "pelluvin/Pelluvin.h"

class CMalformedMessageLog {
public:
    static constexpr std::uint32_t kLinesPerMinute = 10;

    // True when this malformed message of the connection is to be logged in
    // full. When its minute is over, first logs how many its last minute left
    // out (and so for any other connection whose minute is over).
    bool Admit(SOCKET sock);

    // The messages of the connection left out so far in its current minute.
    std::uint64_t LeftOut(SOCKET sock) const;

private:
    struct Window {
        std::uint64_t start = 0;
        std::uint32_t logged = 0;
        std::uint64_t leftOut = 0;
    };
    static void SayLeftOut(SOCKET sock, const Window& window);

    mutable std::mutex m_mutex;
    std::map<SOCKET, Window> m_windows;
};
