#include "kestrovaqx/Store/SQLiteDB.h"

#include <sqlite3.h>

#include <climits>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"

#define QX_AT(function) (CSourceLocation{__FILE__, function, static_cast<std::uint32_t>(__LINE__)})

namespace {

void LogSQLiteText(const void* text) noexcept
{
    if (text) LogGlobal(qxlog::Error(), u"SQLite reports: {0:%s}", static_cast<const char16_t*>(text));
}

bool IsBlank(std::u16string_view text) noexcept
{
    for (char16_t c : text) {
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n' && c != u';') return false;
    }
    return true;
}

} // namespace

CSQLiteDB::~CSQLiteDB()
{
    if (!m_db) return;
    // close_v2 never leaves the connection behind: should a record set still hold
    // a statement, the connection goes when that statement is released.
    const int rc = sqlite3_close_v2(m_db);
    m_db = nullptr;
    if (rc != SQLITE_OK) LogGlobal(qxlog::Error(), u"Closing the SQLite connection reported ({0:%d}).", rc);
}

void CSQLiteDB::Open(const std::u16string& path)
{
    if (m_db) Close();
    sqlite3* db = nullptr;
    // A symbolic link in place of the file is refused, never followed.
    const std::string utf8Path = plat::Utf16ToUtf8(path);
    const int rc = sqlite3_open_v2(utf8Path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    if (rc != SQLITE_OK) {
        if (db) {
            LogSQLiteText(sqlite3_errmsg16(db));
            sqlite3_close(db);
        }
        LogGlobal(qxlog::Error(), u"Could not open the database {0:%s}.", path);
        ThrowSQLiteError(QX_AT("CSQLiteDB::Open"), rc, "sqlite3_open_v2");
    }
    m_db = db;
    sqlite3_busy_handler(m_db, &CSQLiteDB::OnBusy, this);
}

int CSQLiteDB::OnBusy(void* self, int attempt) noexcept
{
    // SQLite's own busy time-out, with a hook for tests: short sleeps at first,
    // since a reader's transaction is mostly brief, then at most 50 ms apart.
    auto& db = *static_cast<CSQLiteDB*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) db.m_busySince = now;
    try {
        if (db.m_busyHook) db.m_busyHook(attempt);
    } catch (...) {
    }
    if (now - db.m_busySince >= db.m_busyTimeout) return 0;
    sqlite3_sleep(attempt < 6 ? 1 << attempt : 50);
    return 1;
}

void CSQLiteDB::SetBusyTimeout(std::chrono::milliseconds timeout) { m_busyTimeout = timeout; }

void CSQLiteDB::SetBusyHookForTesting(std::function<void(int attempt)> hook) { m_busyHook = std::move(hook); }

void CSQLiteDB::CheckOpen(const char* caller) const
{
    if (!m_db) ThrowSanityFailure(QX_AT(caller), u"The database has not been opened.");
}

void CSQLiteDB::Execute(std::u16string_view statements)
{
    CheckOpen("CSQLiteDB::Execute");
    // sqlite3_exec reads up to the first NUL: a text holding one would run only in part.
    if (statements.find(u'\0') != std::u16string_view::npos) {
        ThrowSanityFailure(QX_AT("CSQLiteDB::Execute"), u"The statement text holds a NUL character.");
    }
    const std::string utf8 = plat::Utf16ToUtf8(statements);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, utf8.c_str(), nullptr, nullptr, &message);
    if (message) {
        LogGlobal(qxlog::Error(), u"SQLite reports: {0:%s}", plat::Utf8ToUtf16(message));
        sqlite3_free(message);
    }
    if (rc != SQLITE_OK) ThrowSQLiteError(QX_AT("CSQLiteDB::Execute"), rc, "sqlite3_exec");
}

void CSQLiteDB::Execute(std::u16string_view statement, std::initializer_list<CSQLiteValue> parameters)
{
    CSQLiteRecordSet set = ExecuteQuery(statement, parameters);
    set.Close();
}

sqlite3_stmt* CSQLiteDB::PrepareStatement(std::u16string_view statement, const char* caller)
{
    CheckOpen(caller);
    if (statement.size() > static_cast<std::size_t>(INT_MAX / 2)) {
        ThrowSQLiteError(QX_AT(caller), SQLITE_TOOBIG, "sqlite3_prepare16");
    }
    sqlite3_stmt* prepared = nullptr;
    const void* tail = nullptr;
    const int rc = sqlite3_prepare16_v2(m_db, statement.data(), static_cast<int>(statement.size() * sizeof(char16_t)),
                                        &prepared, &tail);
    if (!prepared) {
        // SQLite gives no statement for a text it rejects, and for an empty one.
        if (rc != SQLITE_OK) LogSQLiteText(sqlite3_errmsg16(m_db));
        ThrowSanityFailure(QX_AT(caller), u"Unexpected NULL statement.");
    }
    if (rc != SQLITE_OK) {
        sqlite3_finalize(prepared);
        ThrowSQLiteError(QX_AT(caller), rc, "sqlite3_prepare16");
    }
    // Only one statement is prepared: refuse a text with more, rather than
    // silently leaving the rest unrun.
    const auto* rest = static_cast<const char16_t*>(tail);
    if (rest && rest >= statement.data() && rest < statement.data() + statement.size() &&
        !IsBlank(std::u16string_view(rest, static_cast<std::size_t>(statement.data() + statement.size() - rest)))) {
        sqlite3_finalize(prepared);
        ThrowSanityFailure(QX_AT(caller), u"The statement text holds more than one statement.");
    }
    return prepared;
}

CSQLiteRecordSet CSQLiteDB::ExecuteQuery(std::u16string_view statement)
{
    CSQLiteRecordSet set(PrepareStatement(statement, "CSQLiteDB::ExecuteQuery"), false);
    set.Next();
    return set;
}

CSQLiteRecordSet CSQLiteDB::ExecuteQuery(std::u16string_view statement, std::initializer_list<CSQLiteValue> parameters)
{
    CSQLiteRecordSet set(PrepareStatement(statement, "CSQLiteDB::ExecuteQuery"), false);
    int index = 1;
    for (const CSQLiteValue& value : parameters) set.Bind(index++, value);
    set.Execute();
    return set;
}

CSQLiteRecordSet CSQLiteDB::Prepare(std::u16string_view statement)
{
    return CSQLiteRecordSet(PrepareStatement(statement, "CSQLiteDB::Prepare"), true);
}

void CSQLiteDB::Close()
{
    if (!m_db) return;
    // A refused close (statements still open) leaves the connection usable and kept.
    const int rc = sqlite3_close(m_db);
    if (rc != SQLITE_OK) ThrowSQLiteError(QX_AT("CSQLiteDB::Close"), rc, "sqlite3_close");
    m_db = nullptr;
}

std::u16string CSQLiteDB::GetLastErrorText() const
{
    if (!m_db) return {};
    const auto* text = static_cast<const char16_t*>(sqlite3_errmsg16(m_db));
    return text ? std::u16string(text) : std::u16string();
}
