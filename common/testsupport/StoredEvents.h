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

// Read while the service commits, the store is locked until the commit ends:
// wait for it rather than read nothing.
inline sqlite3* OpenStoreForReading(const std::string& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
}

inline std::vector<std::pair<int, int>> StoredEvents(const std::string& file)
{
    std::vector<std::pair<int, int>> events;
    sqlite3* db = OpenStoreForReading(file);
    if (db != nullptr) {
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

struct StoredException {
    int type = 0;
    std::string user;
    std::string description;
};

inline std::vector<StoredException> StoredExceptions(const std::string& file)
{
    std::vector<StoredException> exceptions;
    sqlite3* db = OpenStoreForReading(file);
    if (db != nullptr) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "select type, user, description from exception_new order by sequence_num", -1,
                               &statement, nullptr) == SQLITE_OK) {
            auto text = [&](int column) {
                const unsigned char* value = sqlite3_column_text(statement, column);
                return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
            };
            while (sqlite3_step(statement) == SQLITE_ROW)
                exceptions.push_back({sqlite3_column_int(statement, 0), text(1), text(2)});
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return exceptions;
}

} // namespace testsupport
