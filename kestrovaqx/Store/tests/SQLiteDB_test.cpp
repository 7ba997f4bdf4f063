#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "common/StringHelpers.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/Store/SQLiteDB.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"

using storetest::SanityText;
using testsupport::ScopedLogCapture;

namespace {

class SQLiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_db.Open(FromUtf8(m_root.Join("store.dat")));
        m_db.Execute(u"CREATE TABLE t ( id INTEGER PRIMARY KEY, n INTEGER, s TEXT, a INTEGER, b INTEGER )");
    }

    std::int64_t Count(std::u16string_view table = u"t")
    {
        auto set = m_db.ExecuteQuery(u"SELECT COUNT(*) FROM " + std::u16string(table));
        return set.GetColumnInt64(0);
    }

    testsupport::ScopedStateRoot m_root;
    CSQLiteDB m_db;
};

// The code of the CSQLLiteException a call raises, or -1.
template <class F>
int SQLiteCode(F&& call)
{
    try {
        call();
    } catch (const CSQLLiteException& e) {
        return e.GetCode();
    }
    return -1;
}

} // namespace

TEST(SQLiteDB, FailedOpenLeavesTheConnectionClosed)
{
    testsupport::ScopedStateRoot root;
    ScopedLogCapture capture("KestrovaGlobal");
    CSQLiteDB db;
    EXPECT_EQ(SQLiteCode([&] { db.Open(FromUtf8(root.Join("missing/store.dat"))); }), SQLITE_CANTOPEN);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(capture->Contains("Call to SQLite function sqlite3_open_v2 failed with (14); Called from CSQLiteDB::Open; line "));
    EXPECT_STREQ(CSQLLiteException(14).what(), "CQuorlanException");

    EXPECT_EQ(SanityText([&] { db.Execute(u"SELECT 1"); }), "The database has not been opened.");
    EXPECT_EQ(SanityText([&] { db.ExecuteQuery(u"SELECT 1"); }), "The database has not been opened.");
    EXPECT_NO_THROW(db.Close());

    // A link in place of the file is not followed, to a file or to nowhere.
    plat::testing::HostileFiles target;
    for (auto kind : {plat::testing::Hostile::LinkToFile, plat::testing::Hostile::DanglingLink}) {
        target.Put(root.Join("linked.dat"), kind);
        EXPECT_EQ(SQLiteCode([&] { db.Open(FromUtf8(root.Join("linked.dat"))); }), SQLITE_CANTOPEN);
        EXPECT_FALSE(db.IsOpen());
        EXPECT_TRUE(target.OutsideUntouched());
    }
}

TEST_F(SQLiteTest, RejectedStatementsRaiseWithoutRunningAnything)
{
    ScopedLogCapture capture("KestrovaGlobal");
    // SQLite gives no statement for a text it rejects.
    EXPECT_EQ(SanityText([&] { m_db.ExecuteQuery(u"SELEC id FROM t"); }), "Unexpected NULL statement.");
    EXPECT_EQ(SanityText([&] { m_db.ExecuteQuery(u"SELECT id FROM missing"); }), "Unexpected NULL statement.");
    EXPECT_TRUE(capture->Contains("no such table: missing"));
    EXPECT_EQ(SanityText([&] { m_db.ExecuteQuery(u"  "); }), "Unexpected NULL statement.");
    // A second statement would otherwise be dropped without a word.
    EXPECT_EQ(SanityText([&] { m_db.ExecuteQuery(u"SELECT 1; DELETE FROM t"); }),
              "The statement text holds more than one statement.");
    EXPECT_NO_THROW(m_db.ExecuteQuery(u"SELECT 1 ; "));
    // sqlite3_exec would stop reading at a NUL and run only the front part.
    EXPECT_EQ(SanityText([&] { m_db.Execute(std::u16string(u"DELETE FROM t\0 WHERE id = 1", 27)); }),
              "The statement text holds a NUL character.");

    EXPECT_EQ(SQLiteCode([&] { m_db.Execute(u"INSERT INTO t (id) VALUES (1); INSERT INTO nowhere VALUES (2)"); }),
              SQLITE_ERROR);
    EXPECT_TRUE(capture->Contains("Call to SQLite function sqlite3_exec failed with (1); Called from CSQLiteDB::Execute"));
    EXPECT_EQ(Count(), 1) << "the statements before the failing one stay executed";
}

TEST_F(SQLiteTest, EmptyResultIsAtItsEndAtOnce)
{
    auto set = m_db.ExecuteQuery(u"SELECT id, n FROM t WHERE id = 99");
    EXPECT_TRUE(set.IsEOF());
    EXPECT_EQ(SanityText([&] { set.GetColType(0); }), "At end of query (or empty query).");
    EXPECT_EQ(SanityText([&] { set.Next(); }), "At end of query (or empty query).");
    EXPECT_NO_THROW(set.Close());
}

TEST_F(SQLiteTest, ColumnIndexBoundsAndTypes)
{
    m_db.Execute(u"INSERT INTO t (id, n, s, a, b) VALUES (1, NULL, 'x', 3, 4)");
    auto set = m_db.ExecuteQuery(u"SELECT id, n, s, a, b FROM t");
    ASSERT_FALSE(set.IsEOF());
    EXPECT_EQ(SanityText([&] { set.GetColType(5); }), "Invalid column index = 5 >= 5 = column count.");
    EXPECT_EQ(SanityText([&] { set.GetColType(-1); }), "Invalid column index = -1");
    EXPECT_EQ(set.GetColType(4), SQLITE_INTEGER);

    EXPECT_TRUE(set.IsNull(1));
    EXPECT_EQ(SanityText([&] { set.GetColumnInt64(1); }), "Mismatched column type.");
    EXPECT_EQ(SanityText([&] { set.GetColumnWSTR(1); }), "Mismatched column type.");
    EXPECT_EQ(SanityText([&] { set.GetColumnInt64(2); }), "Mismatched column type.");
    EXPECT_EQ(set.GetColumnWSTR(2), u"x");
    EXPECT_EQ(set.GetColumnInt64(4), 4);

    set.Next();
    EXPECT_TRUE(set.IsEOF());
}

TEST_F(SQLiteTest, TextRoundTrips)
{
    const std::u16string nonAscii = u"Grüße – Ωμέγα 日本語 \U0001F600 it''s";
    m_db.Execute(u"INSERT INTO t (id, s) VALUES (1, '" + nonAscii + u"')");
    EXPECT_EQ(m_db.ExecuteQuery(u"SELECT s FROM t WHERE id = 1").GetColumnWSTR(0), u"Grüße – Ωμέγα 日本語 \U0001F600 it's");

    // Bound values: the text is data, whatever it holds.
    const std::u16string withNul(u"before\0after \U0001F600", 15);
    ASSERT_EQ(withNul.size(), 15u);
    const std::u16string hostile = u"x'); DROP TABLE t; --";
    m_db.Execute(u"INSERT INTO t (id, s) VALUES (?, ?)", {2, withNul});
    m_db.Execute(u"INSERT INTO t (id, s, n) VALUES (?, ?, ?)", {3, hostile, nullptr});
    m_db.Execute(u"INSERT INTO t (id, s) VALUES (?, ?)", {4, u""});

    auto set = m_db.ExecuteQuery(u"SELECT s, n FROM t WHERE id >= ? ORDER BY id", {2});
    EXPECT_EQ(set.GetColumnWSTR(0), withNul);
    set.Next();
    EXPECT_EQ(set.GetColumnWSTR(0), hostile);
    EXPECT_TRUE(set.IsNull(1));
    set.Next();
    EXPECT_EQ(set.GetColumnWSTR(0), u"");
    set.Next();
    EXPECT_TRUE(set.IsEOF());
    EXPECT_EQ(Count(), 4);
}

TEST_F(SQLiteTest, PreparedStatementIsBoundAndRunAgain)
{
    auto insert = m_db.Prepare(u"INSERT INTO t (id, n, s) VALUES (?, ?, ?)");
    for (int i = 1; i <= 3; ++i) {
        insert.BindInt64(1, i);
        insert.BindInt64(2, std::int64_t{1} << 40);
        insert.BindText(3, u"row");
        insert.Execute();
        EXPECT_TRUE(insert.IsEOF());
        insert.Reset();
    }
    EXPECT_EQ(Count(), 3);

    EXPECT_EQ(SQLiteCode([&] { insert.BindInt64(4, 1); }), SQLITE_RANGE);
    insert.BindInt64(1, 1); // a key that exists
    EXPECT_EQ(SQLiteCode([&] { insert.Execute(); }), SQLITE_CONSTRAINT);
    EXPECT_EQ(SanityText([&] { insert.BindInt64(1, 9); }), "Values can only be bound before the statement runs.");
    insert.Reset(); // usable again after a failed run
    insert.BindInt64(1, 9);
    insert.Execute();
    EXPECT_EQ(Count(), 4);

    auto query = m_db.ExecuteQuery(u"SELECT n FROM t WHERE id = ?", {2});
    EXPECT_EQ(query.GetColumnInt64(0), std::int64_t{1} << 40);
    EXPECT_EQ(SanityText([&] { query.Reset(); }), "Only a prepared statement can be reset.");
}

// A step that fails in the middle of the rows ends the set; destroying it later
// is quiet.
TEST_F(SQLiteTest, FailedNextThenDestructionIsSafe)
{
    m_db.Execute(u"INSERT INTO t (id, n) VALUES (1, 1), (2, 2)");
    ScopedLogCapture capture("KestrovaGlobal");
    {
        auto set = m_db.ExecuteQuery(u"SELECT CASE WHEN id = 2 THEN abs(-9223372036854775807 - 1) ELSE id END FROM t "
                                     u"ORDER BY id");
        EXPECT_EQ(set.GetColumnInt64(0), 1);
        EXPECT_EQ(SQLiteCode([&] { set.Next(); }), SQLITE_ERROR);
        EXPECT_TRUE(set.IsEOF());
        EXPECT_TRUE(capture->Contains("Call to SQLite function sqlite3_step failed with (1); Called from CSQLiteRecordSet::Next"));
    }
    EXPECT_TRUE(capture->Contains("integer overflow"));
    EXPECT_NO_THROW(m_db.Close());
}

TEST_F(SQLiteTest, CloseWithALiveStatementKeepsTheConnection)
{
    m_db.Execute(u"INSERT INTO t (id) VALUES (1), (2)");
    auto set = m_db.ExecuteQuery(u"SELECT id FROM t");
    EXPECT_EQ(SQLiteCode([&] { m_db.Close(); }), SQLITE_BUSY);
    EXPECT_TRUE(m_db.IsOpen());
    set.Next();
    EXPECT_EQ(set.GetColumnInt64(0), 2);
    set.Close();
    EXPECT_NO_THROW(m_db.Close());
    EXPECT_FALSE(m_db.IsOpen());

    // A set that outlives its connection object still releases cleanly.
    auto db = std::make_unique<CSQLiteDB>();
    db->Open(FromUtf8(m_root.Join("other.dat")));
    auto orphan = db->ExecuteQuery(u"SELECT 1 UNION ALL SELECT 2");
    db.reset();
    EXPECT_EQ(orphan.GetColumnInt64(0), 1);
}

TEST_F(SQLiteTest, ReopeningClosesTheFirstFile)
{
    m_db.Execute(u"INSERT INTO t (id) VALUES (1)");
    m_db.Open(FromUtf8(m_root.Join("second.dat")));
    EXPECT_EQ(SanityText([&] { m_db.ExecuteQuery(u"SELECT id FROM t"); }), "Unexpected NULL statement.");
    m_db.Open(FromUtf8(m_root.Join("store.dat")));
    EXPECT_EQ(Count(), 1);
}
