#pragma once
// One SQLite connection. Values always travel as bound parameters: a statement's
// text holds '?' where a value goes, never the value itself. Not thread-safe: the
// owner serialises every use of the connection and of its record sets.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kestrovaqx/Store/SQLLiteException.h"
#include "kestrovaqx/Store/SQLiteRecordSet.h"
#include "kestrovaqx/Store/SQLiteValue.h"

struct sqlite3;

class CSQLiteDB {
public:
    // How long a statement waits for another connection's lock (a reader such as
    // the sqlite3 shell holding a read transaction) before it fails with SQLITE_BUSY.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};

    CSQLiteDB() noexcept = default;
    // Closes a connection that is still open; a failure is logged.
    ~CSQLiteDB();
    CSQLiteDB(const CSQLiteDB&) = delete;
    CSQLiteDB& operator=(const CSQLiteDB&) = delete;

    // Opens (or creates) the database file, closing an open connection first.
    void Open(const std::u16string& path);
    bool IsOpen() const noexcept { return m_db != nullptr; }
    // Runs statement text without values (schema, transactions); it may hold
    // several statements separated by semicolons, and stops at the first failing one.
    void Execute(std::u16string_view statements);
    // Runs one statement with its parameters to its end.
    void Execute(std::u16string_view statement, std::initializer_list<CSQLiteValue> parameters);
    // Runs one statement and returns its rows, standing on the first.
    CSQLiteRecordSet ExecuteQuery(std::u16string_view statement);
    CSQLiteRecordSet ExecuteQuery(std::u16string_view statement, std::initializer_list<CSQLiteValue> parameters);
    // Prepares one statement for binding, executing and resetting many times.
    CSQLiteRecordSet Prepare(std::u16string_view statement);
    void Close();

    // SQLite's text for the connection's last failure (for log lines).
    std::u16string GetLastErrorText() const;

    // For tests: another wait for locks (kept for later opens), and a hook called
    // at each wait with the number of waits before it (0 first).
    void SetBusyTimeout(std::chrono::milliseconds timeout);
    void SetBusyHookForTesting(std::function<void(int attempt)> hook);

private:
    static int OnBusy(void* self, int attempt) noexcept;

    sqlite3_stmt* PrepareStatement(std::u16string_view statement, const char* caller);
    void CheckOpen(const char* caller) const;

    sqlite3* m_db = nullptr;
    std::chrono::milliseconds m_busyTimeout = kBusyTimeout;
    std::chrono::steady_clock::time_point m_busySince;
    std::function<void(int)> m_busyHook;
};
