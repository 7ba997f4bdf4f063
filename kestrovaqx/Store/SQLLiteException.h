#pragma once
// A failing SQLite call. The text of the failure goes to the log where it is
// raised; the object keeps SQLite's result code.
#include <cstdint>

#include "common/QuorlanException.h"
#include "common/SourceLocation.h"

class CSQLLiteException : public CQuorlanException {
public:
    explicit CSQLLiteException(std::int32_t code) noexcept : m_code(code) {}
    ~CSQLLiteException() override = default;
    std::int32_t GetCode() const noexcept { return m_code; }

private:
    std::int32_t m_code;
};

// Logs "Call to SQLite function <name> failed with (<code>); Called from <where>"
// at ERROR on the global logger, then throws CSQLLiteException with the code.
[[noreturn]] void ThrowSQLiteError(const CSourceLocation& loc, std::int32_t resultCode, const char* functionName);
