#pragma once
// Holding back the error lines that common/ErrorReporting.h writes.
#include <cstddef>

// While one lives, the error lines these functions write on its thread are kept
// instead of logged, so a caller can decide afterwards whether they are worth
// the log (a flood of the same failure from outside, say). Its owner logs them
// with Log(); whatever is left when it goes is dropped. Scopes do not nest.
class CHeldErrorLines {
public:
    CHeldErrorLines() noexcept;
    ~CHeldErrorLines();
    CHeldErrorLines(const CHeldErrorLines&) = delete;
    CHeldErrorLines& operator=(const CHeldErrorLines&) = delete;

    // Writes the kept lines, in order, and keeps logging directly from then on.
    void Log() noexcept;
    std::size_t Count() const noexcept;
};
