#pragma once
// What an event store file holds, read as the administrator would with sqlite3:
// the type and cause of every event, and the exceptions, in the order they were
// stored. Empty when the file cannot be read. It may be read while its writer
// runs.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Calls onRow for each row of a query on the store, in its order; nothing when
// the file cannot be read. Read while the service commits, the store is locked
// until the commit ends: the read waits for it rather than read nothing.
template <typename OnRow>
void ForEachStoredRow(const std::string& file, const char* query, OnRow onRow)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) onRow(statement);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

inline std::vector<std::pair<int, int>> StoredEvents(const std::string& file)
{
    std::vector<std::pair<int, int>> events;
    ForEachStoredRow(file, "select type, cause from monitor_event order by sequence_num", [&](sqlite3_stmt* row) {
        events.emplace_back(sqlite3_column_int(row, 0), sqlite3_column_int(row, 1));
    });
    return events;
}

struct StoredException {
    int type = 0;
    std::string user;
    std::string description;
};

inline std::vector<StoredException> StoredExceptions(const std::string& file)
{
    std::vector<StoredException> exceptions;
    ForEachStoredRow(file, "select type, user, description from exception_new order by sequence_num",
                     [&](sqlite3_stmt* row) {
                         auto text = [&](int column) {
                             const unsigned char* value = sqlite3_column_text(row, column);
                             return value != nullptr ? std::string(reinterpret_cast<const char*>(value))
                                                     : std::string();
                         };
                         exceptions.push_back({sqlite3_column_int(row, 0), text(1), text(2)});
                     });
    return exceptions;
}

} // namespace testsupport
