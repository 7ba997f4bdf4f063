#include "pelluvin/messages/MonitoringDataMsgs.h"

#include <algorithm>
#include <cstring>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"
#include "platform/base/Text.h"

namespace {

// The one layout of each record: the store's records read and write themselves,
// the older records are their bytes.
template <class Record>
struct RecordCodec {
    static constexpr std::size_t kSize = Record::kSize;
    static Record Read(std::span<const std::uint8_t> bytes)
    {
        return Record::FromBytes(std::span<const std::uint8_t, kSize>(bytes.data(), kSize));
    }
    static std::array<std::uint8_t, kSize> Bytes(const Record& record) { return record.ToBytes(); }
};

template <std::size_t N>
struct RecordCodec<std::array<std::uint8_t, N>> {
    static constexpr std::size_t kSize = N;
    static std::array<std::uint8_t, N> Read(std::span<const std::uint8_t> bytes)
    {
        std::array<std::uint8_t, N> record{};
        std::copy_n(bytes.begin(), N, record.begin());
        return record;
    }
    static const std::array<std::uint8_t, N>& Bytes(const std::array<std::uint8_t, N>& record) { return record; }
};

// Raises unless `needed` bytes remain: what is left over when bytes remain, a
// short body when none do.
void RequireOrFail(const CMsgReader& reader, std::uint64_t needed, const char* deserializeSite)
{
    if (needed <= reader.Remaining()) return;
    if (reader.Remaining() > 0) ThrowSanityFailure(MSG_AT(deserializeSite), kMsgLargerThanExpected);
    ThrowSanityFailure(MSG_AT("ReadBinary"), kMsgSmallerThanExpected);
}

// A count and its records, all of which must fit.
template <class Record>
void ReadRecordList(CMsgReader& reader, std::vector<Record>& records, const char* deserializeSite)
{
    using Codec = RecordCodec<Record>;
    const std::uint64_t count = reader.ReadUInt32();
    RequireOrFail(reader, count * Codec::kSize, deserializeSite);
    records.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) records.push_back(Codec::Read(reader.ReadRecord(Codec::kSize)));
}

template <class Record>
void WriteRecordList(CMsgWriter& writer, const std::vector<Record>& records)
{
    writer.WriteInt32(checked_convert<std::int32_t>(records.size()));
    for (const Record& record : records) writer.WriteBytes(RecordCodec<Record>::Bytes(record));
}

} // namespace

template <class Record>
void CRecordListMsg<Record>::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    Records.clear();
    CMsgReader reader(length, body);
    std::vector<Record> records;
    if (reader.HasBody() && reader.Remaining() >= 4) ReadRecordList(reader, records, m_deserializeSite);
    reader.Finish(MSG_AT(m_deserializeSite));
    Records = std::move(records);
}

template <class Record>
std::int32_t CRecordListMsg<Record>::GetSize() const
{
    return checked_convert<std::int32_t>(4 + static_cast<std::uint64_t>(Records.size()) * RecordCodec<Record>::kSize);
}

template <class Record>
void CRecordListMsg<Record>::Serialize(std::int32_t& size, std::uint8_t* buffer)
{
    using Codec = RecordCodec<Record>;
    const std::int32_t needed = GetSize();
    if (buffer != nullptr && size >= needed) {
        CByteWriter count(4);
        count.WriteInt32(static_cast<std::int32_t>(Records.size()));
        std::memcpy(buffer, count.Data().data(), 4);
        std::uint8_t* at = buffer + 4;
        for (const Record& record : Records) {
            const auto& bytes = Codec::Bytes(record);
            std::memcpy(at, bytes.data(), Codec::kSize);
            at += Codec::kSize;
        }
    }
    size = needed;
}

template class CRecordListMsg<Version4RollupRecord>;
template class CRecordListMsg<Version4UserRecord>;
template class CRecordListMsg<Version4ExceptionRecord>;
template class CRecordListMsg<LegacyLogRecord>;
template class CRecordListMsg<LegacySystemStateRecord>;

void CClientDetailLogsMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    constexpr const char* kSite = "CClientDetailLogsMsg::Deserialize";
    First.clear();
    Second.clear();
    Third.clear();
    CMsgReader reader(length, body);
    std::vector<LegacyLogRecord> first;
    std::vector<LegacyLogRecord> second;
    std::vector<LegacyDetailRecord> third;
    // Each count is read only after the list before it was read whole, so no
    // count is ever taken from inside records that were not.
    if (reader.HasBody() && reader.Remaining() >= 4) {
        ReadRecordList(reader, first, kSite);
        if (reader.Remaining() >= 4) {
            ReadRecordList(reader, second, kSite);
            if (reader.Remaining() >= 4) ReadRecordList(reader, third, kSite);
        }
    }
    reader.Finish(MSG_AT(kSite));
    First = std::move(first);
    Second = std::move(second);
    Third = std::move(third);
}

void CClientDetailLogsMsg::WriteFields(CMsgWriter& writer) const
{
    WriteRecordList(writer, First);
    WriteRecordList(writer, Second);
    WriteRecordList(writer, Third);
}

CClientTraceLogsMsg::CClientTraceLogsMsg(std::span<const TraceLogFile> files) : CSMsg(kType)
{
    Files.reserve(files.size());
    for (const TraceLogFile& file : files) {
        const std::u16string_view path = std::u16string_view(file.Path).substr(0, file.Path.find(u'\0'));
        Files.push_back({std::u16string(plat::CutToUnits(path, TraceLogFile::kPathUnits - 1)), file.Content});
    }
}

void CClientTraceLogsMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    constexpr const char* kSite = "CClientTraceLogsMsg::Deserialize";
    constexpr std::size_t kPathBytes = 2 * TraceLogFile::kPathUnits;
    Files.clear();
    CMsgReader reader(length, body);
    std::vector<TraceLogFile> files;
    if (reader.HasBody() && reader.Remaining() >= 4) {
        const std::uint32_t count = reader.ReadUInt32();
        // Each entry that is read takes at least its fixed part.
        files.reserve(std::min<std::size_t>(count, reader.Remaining() / (kPathBytes + 4)));
        for (std::uint32_t i = 0; i < count; ++i) {
            RequireOrFail(reader, kPathBytes + 4, kSite);
            CByteReader path(reader.ReadRecord(kPathBytes));
            TraceLogFile file;
            file.Path = path.ReadTerminatedUtf16(TraceLogFile::kPathUnits);
            // A negative length asks for more than any body holds.
            const std::uint32_t contentLength = reader.ReadUInt32();
            RequireOrFail(reader, contentLength, kSite);
            const auto content = reader.ReadRecord(contentLength);
            file.Content.assign(content.begin(), content.end());
            files.push_back(std::move(file));
        }
    }
    reader.Finish(MSG_AT(kSite));
    Files = std::move(files);
}

void CClientTraceLogsMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(checked_convert<std::int32_t>(Files.size()));
    for (const TraceLogFile& file : Files) {
        CByteWriter path(2 * TraceLogFile::kPathUnits);
        path.WriteFixedUtf16(file.Path, TraceLogFile::kPathUnits);
        writer.WriteBytes(path.Data());
        writer.WriteInt32(checked_convert<std::int32_t>(file.Content.size()));
        writer.WriteBytes(file.Content);
    }
}
