#pragma once
// A store on a fresh state root, with a manual clock, a power status the test
// sets, and a second connection for looking at (or tampering with) the file.
// EventStoreWorld is the same without the root, for a process that writes into
// its test's root and dies as a crash would: no destructor of its own runs, so a
// root of its own would outlive it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/EventStore.h"
#include "platform/base/WinError.h"

namespace storetest {

inline constexpr std::int64_t kNow = 1767225600; // 2026-01-01 00:00:00 UTC

class EventStoreWorld : public ::testing::Test {
protected:
    EventStoreWorld() : m_clock(plat::FileTimeFromUnixSeconds(kNow), 3600 * plat::kTicksPerSecond)
    {
        m_power.ACLineStatus = AC_LINE_ONLINE;
        m_power.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        // A service that has run for an hour: storage starts with event 3 and the
        // power event only.
        m_clock.SetProcessAge(3600 * plat::kTicksPerSecond);
    }

    std::unique_ptr<CEventStore> MakeStore()
    {
        return std::make_unique<CEventStore>(&m_clock, [this](SYSTEM_POWER_STATUS* status) {
            if (m_powerError != 0) {
                plat::SetLastError(m_powerError);
                return false;
            }
            *status = m_power;
            return true;
        });
    }

    testsupport::ScopedTimeZone m_zone{"UTC0"};
    plat::ManualClock m_clock;
    SYSTEM_POWER_STATUS m_power;
    DWORD m_powerError = 0;
};

class EventStoreTest : public EventStoreWorld {
protected:
    std::u16string Folder() const { return FromUtf8(m_root.Join("Data")); }
    std::string FilePath() const { return m_root.Join("Data/EventStore.dat"); }
    // A new store object on the file (what a restart of the service sees).
    CEventStore& Reopen()
    {
        m_store = MakeStore();
        m_store->Open(Folder(), CEventStore::kFileName);
        return *m_store;
    }
    CEventStore& Store() { return *m_store; }

    // A second connection on the file.
    CSQLiteDB& Peek()
    {
        if (!m_peek.IsOpen()) m_peek.Open(FromUtf8(FilePath()));
        return m_peek;
    }
    std::vector<std::int64_t> Column(std::u16string_view query)
    {
        std::vector<std::int64_t> values;
        for (CSQLiteRecordSet rows = Peek().ExecuteQuery(query); !rows.IsEOF(); rows.Next()) {
            values.push_back(rows.IsNull(0) ? -1 : rows.GetColumnInt64(0));
        }
        return values;
    }
    std::vector<std::int64_t> EventNumbers()
    {
        return Column(u"SELECT sequence_num FROM monitor_event ORDER BY sequence_num");
    }
    std::string FileBytes() const
    {
        std::ifstream in(FilePath(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // Before the store and the connection, so that they close before it goes.
    testsupport::ScopedStateRoot m_root;
    std::unique_ptr<CEventStore> m_store;
    CSQLiteDB m_peek;
};

// "event <type> cause <cause> at <time - base>", "exception <code> at <time - base>".
inline std::vector<std::string> Describe(const std::vector<CEventStore::PendingRow>& rows, std::int64_t base = kNow)
{
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        const std::string at = " at " + std::to_string(row.time.Seconds - base);
        if (row.kind == CEventStore::PendingRow::Kind::Event) {
            lines.push_back("event " + std::to_string(row.type) + " cause " + std::to_string(row.cause) + at);
        } else {
            lines.push_back("exception " + std::to_string(row.type) + at);
        }
    }
    return lines;
}

} // namespace storetest
