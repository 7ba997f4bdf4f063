#pragma once
// One prepared SQLite statement being stepped. The set owns the statement and
// finalises it exactly once: at the end of its rows (unless it was prepared for
// reuse), on Close, or when it is destroyed. Not thread-safe: the owner of the
// connection serialises every use.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrovaqx/Store/SQLiteValue.h"

class CSQLiteRecordSet {
public:
    // A set that is at its end.
    CSQLiteRecordSet() noexcept = default;
    // Takes the statement. A reusable set keeps it after its last row, so that it
    // can be Reset, bound and executed again.
    CSQLiteRecordSet(sqlite3_stmt* statement, bool reusable) noexcept;
    ~CSQLiteRecordSet();
    CSQLiteRecordSet(CSQLiteRecordSet&& other) noexcept;
    CSQLiteRecordSet& operator=(CSQLiteRecordSet&& other) noexcept;
    CSQLiteRecordSet(const CSQLiteRecordSet&) = delete;
    CSQLiteRecordSet& operator=(const CSQLiteRecordSet&) = delete;

    // Steps to the next row; after the last row the set is at its end.
    void Next();
    bool IsEOF() const noexcept { return m_statement == nullptr || m_phase == Phase::Done; }
    int GetColumnCount() const;
    int GetColType(int index) const;
    void ValidateTypedCol(int index, int type) const;
    bool IsNull(int index) const;
    std::int64_t GetColumnInt64(int index) const;
    // The column as SQLite gives it, without the type check that costs a second
    // call per column: for walks over many rows of columns the schema declares
    // INTEGER NOT NULL. A NULL reads as 0, and so does any read off a row.
    std::int64_t ReadInt64(int index) const noexcept { return sqlite3_column_int64(m_statement, index); }
    std::u16string GetColumnWSTR(int index) const;
    // Finalises the statement; the set is at its end afterwards even when SQLite
    // reports an error (a finalised statement is gone either way).
    void Close();

    // Parameters are numbered from 1, before the first Execute or after a Reset.
    void BindInt64(int index, std::int64_t value);
    void BindText(int index, std::u16string_view text);
    void BindNull(int index);
    void Bind(int index, const CSQLiteValue& value);
    // Runs the bound statement: the set stands on its first row or at its end.
    void Execute();
    // Makes a reusable set ready to be bound and executed again (bindings cleared).
    void Reset();

private:
    enum class Phase { Prepared, Stepping, Done };
    void Step(const char* caller);
    void CheckBindable() const;
    void FinalizeQuietly() noexcept;

    sqlite3_stmt* m_statement = nullptr;
    bool m_reusable = false;
    Phase m_phase = Phase::Done;
};
