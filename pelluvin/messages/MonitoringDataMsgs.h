#pragma once
// The monitoring upload: rollups, user activity and exceptions as lists of the
// store's version-4 records, the client's own log files, and the older record
// lists the client still reads but never builds (their records are kept as they
// came).
//
// A record list is an int32 count (taken as unsigned) and that many records. Its
// records are read only when all of them fit in what remains of the body; a
// count they do not fit fails at once, with "The message packet was larger than
// expected" while bytes remain and "The message is smaller than expected." when
// the body ends right after the count. A body shorter than a count is left over.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestrovaqx/Store/Version4Records.h"
#include "kestrovaqx/Store/Version4Rollup.h"
#include "pelluvin/messages/SMsg.h"

template <class Record>
class CRecordListMsg : public CSMsg {
public:
    // The records are copied once, straight into the sender's buffer: a batch
    // fills a whole frame.
    void Serialize(std::int32_t& size, std::uint8_t* buffer) override;
    std::int32_t GetSize() const override;
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::vector<Record> Records;

protected:
    CRecordListMsg(std::int32_t type, const char* deserializeSite) noexcept
        : CSMsg(type), m_deserializeSite(deserializeSite)
    {
    }
    // Takes the batch's records, leaving the batch empty.
    CRecordListMsg(std::int32_t type, const char* deserializeSite, std::vector<Record>& batch) noexcept
        : CSMsg(type), Records(std::move(batch)), m_deserializeSite(deserializeSite)
    {
        batch.clear();
    }

private:
    const char* m_deserializeSite;
};

class CClientSSData2Msg final : public CRecordListMsg<Version4RollupRecord> {
public:
    static constexpr std::int32_t kType = 31;
    CClientSSData2Msg() noexcept : CRecordListMsg(kType, kSite) {}
    explicit CClientSSData2Msg(std::vector<Version4RollupRecord>& batch) noexcept : CRecordListMsg(kType, kSite, batch) {}

private:
    static constexpr const char* kSite = "CClientSSData2Msg::Deserialize";
};

class CClientUserActivityDataMsg final : public CRecordListMsg<Version4UserRecord> {
public:
    static constexpr std::int32_t kType = 25;
    CClientUserActivityDataMsg() noexcept : CRecordListMsg(kType, kSite) {}
    explicit CClientUserActivityDataMsg(std::vector<Version4UserRecord>& batch) noexcept
        : CRecordListMsg(kType, kSite, batch)
    {
    }

private:
    static constexpr const char* kSite = "CClientUserActivityDataMsg::Deserialize";
};

class CClientExceptionDataMsg final : public CRecordListMsg<Version4ExceptionRecord> {
public:
    static constexpr std::int32_t kType = 24;
    CClientExceptionDataMsg() noexcept : CRecordListMsg(kType, kSite) {}
    explicit CClientExceptionDataMsg(std::vector<Version4ExceptionRecord>& batch) noexcept
        : CRecordListMsg(kType, kSite, batch)
    {
    }

private:
    static constexpr const char* kSite = "CClientExceptionDataMsg::Deserialize";
};

using LegacyLogRecord = std::array<std::uint8_t, 16>;
using LegacySystemStateRecord = std::array<std::uint8_t, 48>;
using LegacyDetailRecord = std::array<std::uint8_t, 28>;

class CClientLogsMsg final : public CRecordListMsg<LegacyLogRecord> {
public:
    static constexpr std::int32_t kType = 10;
    CClientLogsMsg() noexcept : CRecordListMsg(kType, "CClientLogsMsg::Deserialize") {}
};

class CClientSystemStateDataMsg final : public CRecordListMsg<LegacySystemStateRecord> {
public:
    static constexpr std::int32_t kType = 23;
    CClientSystemStateDataMsg() noexcept : CRecordListMsg(kType, "CClientSystemStateDataMsg::Deserialize") {}
};

// Three record lists one after the other. A list is read only when its count
// is there: a body may end after any whole list, and the lists after it stay
// empty.
class CClientDetailLogsMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 13;
    CClientDetailLogsMsg() noexcept : CSMsg(kType) {}
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::vector<LegacyLogRecord> First;
    std::vector<LegacyLogRecord> Second;
    std::vector<LegacyDetailRecord> Third;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};

// One of the client's log files: its full path and the bytes of it that are sent.
struct TraceLogFile {
    // The path travels in a fixed array of this many units, the last one its NUL.
    static constexpr std::size_t kPathUnits = 260;
    std::u16string Path;
    std::vector<std::uint8_t> Content;
    friend bool operator==(const TraceLogFile&, const TraceLogFile&) = default;
};

// Entries of 520 bytes of path, an int32 length L and L bytes of content, after
// an int32 count (unsigned). An entry whose fixed part or content does not fit in
// the body fails as a record list's records do.
class CClientTraceLogsMsg final : public CSMsg {
public:
    static constexpr std::int32_t kType = 29;
    CClientTraceLogsMsg() noexcept : CSMsg(kType) {}
    // Keeps a copy of each file, its path up to a NUL and cut to 259 units.
    explicit CClientTraceLogsMsg(std::span<const TraceLogFile> files);
    void Deserialize(std::int32_t length, const std::uint8_t* body) override;

    std::vector<TraceLogFile> Files;

protected:
    void WriteFields(CMsgWriter& writer) const override;
};
