#include "kestrovaqx/Store/SQLiteRecordSet.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <utility>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "kestrovaqx/Store/SQLLiteException.h"
#include "platform/base/Text.h"

// Every raise names the operation the caller called, not an inner helper.
#define QX_AT(function) (CSourceLocation{__FILE__, function, static_cast<std::uint32_t>(__LINE__)})

namespace {

void LogStatementError(sqlite3_stmt* statement) noexcept
{
    sqlite3* db = statement ? sqlite3_db_handle(statement) : nullptr;
    if (!db) return;
    const auto* text = static_cast<const char16_t*>(sqlite3_errmsg16(db));
    if (text) LogGlobal(qxlog::Error(), u"SQLite reports: {0:%s}", text);
}

} // namespace

CSQLiteRecordSet::CSQLiteRecordSet(sqlite3_stmt* statement, bool reusable) noexcept
    : m_statement(statement), m_reusable(reusable), m_phase(statement ? Phase::Prepared : Phase::Done)
{
}

CSQLiteRecordSet::~CSQLiteRecordSet() { FinalizeQuietly(); }

CSQLiteRecordSet::CSQLiteRecordSet(CSQLiteRecordSet&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr)),
      m_reusable(other.m_reusable),
      m_phase(std::exchange(other.m_phase, Phase::Done))
{
}

CSQLiteRecordSet& CSQLiteRecordSet::operator=(CSQLiteRecordSet&& other) noexcept
{
    if (this != &other) {
        FinalizeQuietly();
        m_statement = std::exchange(other.m_statement, nullptr);
        m_reusable = other.m_reusable;
        m_phase = std::exchange(other.m_phase, Phase::Done);
    }
    return *this;
}

void CSQLiteRecordSet::FinalizeQuietly() noexcept
{
    if (!m_statement) return;
    const int rc = sqlite3_finalize(m_statement);
    m_statement = nullptr;
    m_phase = Phase::Done;
    if (rc != SQLITE_OK) {
        LogGlobal(qxlog::Error(), u"Releasing an SQLite statement reported ({0:%d}); the statement is released.", rc);
    }
}

void CSQLiteRecordSet::Step(const char* caller)
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) {
        m_phase = Phase::Stepping;
        return;
    }
    if (rc == SQLITE_DONE) {
        m_phase = Phase::Done;
        if (!m_reusable) Close();
        return;
    }
    // A failed step ends the set. A reusable statement is reset so that it can be
    // bound again; any other is released now, once, before the raise.
    m_phase = Phase::Done;
    if (rc != SQLITE_OK) LogStatementError(m_statement);
    if (m_reusable) {
        sqlite3_reset(m_statement);
    } else {
        FinalizeQuietly();
    }
    if (rc == SQLITE_OK) ThrowSanityFailure(QX_AT(caller), u"Unexpected error code of SQLITE_OK from sqlite3_step.");
    ThrowSQLiteError(QX_AT(caller), rc, "sqlite3_step");
}

void CSQLiteRecordSet::Next()
{
    if (IsEOF()) ThrowSanityFailure(QX_AT("CSQLiteRecordSet::Next"), u"At end of query (or empty query).");
    Step("CSQLiteRecordSet::Next");
}


int CSQLiteRecordSet::GetColumnCount() const { return m_statement ? sqlite3_column_count(m_statement) : 0; }

int CSQLiteRecordSet::GetColType(int index) const
{
    if (IsEOF()) ThrowSanityFailure(QX_AT("CSQLiteRecordSet::GetColType"), u"At end of query (or empty query).");
    if (m_phase == Phase::Prepared) {
        ThrowSanityFailure(QX_AT("CSQLiteRecordSet::GetColType"), u"The statement has not been executed.");
    }
    if (index < 0) ThrowSanityFailure(QX_AT("CSQLiteRecordSet::GetColType"), u"Invalid column index = {0:%d}", index);
    const int count = sqlite3_column_count(m_statement);
    if (index >= count) {
        ThrowSanityFailure(QX_AT("CSQLiteRecordSet::GetColType"),
                           u"Invalid column index = {0:%d} >= {1:%d} = column count.", index, count);
    }
    return sqlite3_column_type(m_statement, index);
}

void CSQLiteRecordSet::ValidateTypedCol(int index, int type) const
{
    if (GetColType(index) != type) {
        ThrowSanityFailure(QX_AT("CSQLiteRecordSet::ValidateTypedCol"), u"Mismatched column type.");
    }
}

bool CSQLiteRecordSet::IsNull(int index) const { return GetColType(index) == SQLITE_NULL; }

std::int64_t CSQLiteRecordSet::GetColumnInt64(int index) const
{
    ValidateTypedCol(index, SQLITE_INTEGER);
    return sqlite3_column_int64(m_statement, index);
}

std::u16string CSQLiteRecordSet::GetColumnWSTR(int index) const
{
    ValidateTypedCol(index, SQLITE_TEXT);
    const void* text = sqlite3_column_text16(m_statement, index);
    if (!text) ThrowSanityFailure(QX_AT("CSQLiteRecordSet::GetColumnWSTR"), u"Unexpected NULL pointer.");
    // The length comes from SQLite, not from a terminator, so a text holding
    // U+0000 comes back whole.
    const int bytes = sqlite3_column_bytes16(m_statement, index);
    std::u16string result(static_cast<std::size_t>(bytes) / 2, u'\0');
    std::memcpy(result.data(), text, result.size() * sizeof(char16_t));
    return result;
}

void CSQLiteRecordSet::Close()
{
    if (!m_statement) return;
    // sqlite3_finalize releases the statement whatever it returns: never keep it.
    const int rc = sqlite3_finalize(m_statement);
    m_statement = nullptr;
    m_phase = Phase::Done;
    if (rc != SQLITE_OK) ThrowSQLiteError(QX_AT("CSQLiteRecordSet::Close"), rc, "sqlite3_finalize");
}

void CSQLiteRecordSet::CheckBindable() const
{
    if (!m_statement || m_phase != Phase::Prepared) {
        ThrowSanityFailure(QX_AT("CSQLiteRecordSet::Bind"), u"Values can only be bound before the statement runs.");
    }
}

void CSQLiteRecordSet::BindInt64(int index, std::int64_t value)
{
    CheckBindable();
    const int rc = sqlite3_bind_int64(m_statement, index, value);
    if (rc != SQLITE_OK) ThrowSQLiteError(QX_AT("CSQLiteRecordSet::BindInt64"), rc, "sqlite3_bind_int64");
}

void CSQLiteRecordSet::BindText(int index, std::u16string_view text)
{
    CheckBindable();
    if (text.size() > static_cast<std::size_t>(INT_MAX / 2)) {
        ThrowSQLiteError(QX_AT("CSQLiteRecordSet::BindText"), SQLITE_TOOBIG, "sqlite3_bind_text16");
    }
    // An explicit byte count, so that U+0000 inside the text is kept; SQLite copies.
    const int rc = sqlite3_bind_text16(m_statement, index, text.empty() ? u"" : text.data(),
                                       static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) ThrowSQLiteError(QX_AT("CSQLiteRecordSet::BindText"), rc, "sqlite3_bind_text16");
}

void CSQLiteRecordSet::BindNull(int index)
{
    CheckBindable();
    const int rc = sqlite3_bind_null(m_statement, index);
    if (rc != SQLITE_OK) ThrowSQLiteError(QX_AT("CSQLiteRecordSet::BindNull"), rc, "sqlite3_bind_null");
}

void CSQLiteRecordSet::Bind(int index, const CSQLiteValue& value)
{
    switch (value.GetKind()) {
    case CSQLiteValue::Kind::Null: BindNull(index); break;
    case CSQLiteValue::Kind::Integer: BindInt64(index, value.GetInt64()); break;
    case CSQLiteValue::Kind::Text: BindText(index, value.GetText()); break;
    }
}

void CSQLiteRecordSet::Execute()
{
    if (!m_statement || m_phase != Phase::Prepared) {
        ThrowSanityFailure(QX_AT("CSQLiteRecordSet::Execute"), u"The statement is not ready to run.");
    }
    Step("CSQLiteRecordSet::Execute");
}

void CSQLiteRecordSet::Reset()
{
    if (!m_statement || !m_reusable) {
        ThrowSanityFailure(QX_AT("CSQLiteRecordSet::Reset"), u"Only a prepared statement can be reset.");
    }
    // sqlite3_reset repeats the error of a failed last step, which was raised then.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    m_phase = Phase::Prepared;
}
