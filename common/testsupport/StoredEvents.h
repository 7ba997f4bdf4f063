#pragma once
// What an event store file holds, read as the administrator would with sqlite3:
// the type and cause of every event, in the order they were stored. Empty when
// the file cannot be read. It may be read while its writer runs.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline std::vector<std::pair<int, int>> StoredEvents(const std::string& file)
{
    std::vector<std::pair<int, int>> events;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Read while the service commits, the store is locked until the commit
        // ends: wait for it rather than read nothing.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "select type, cause from monitor_event order by sequence_num", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                events.emplace_back(sqlite3_column_int(statement, 0), sqlite3_column_int(statement, 1));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return events;
}

} // namespace testsupport
