#pragma once
// How much the client logs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class CByteReader;
class CByteWriter;

// The fixed 16-byte little-endian record of the trace-log settings message and
// the service's status interface.
struct TraceLogSettingsRecord {
    static constexpr std::size_t kSize = 16;

    std::int32_t Id = 0;
    std::int32_t Level = 0;
    std::int32_t LogSizeLimit = 0;
    std::int32_t LogCountLimit = 0;

    static TraceLogSettingsRecord Read(CByteReader& reader);
    void Write(CByteWriter& writer) const;
    static TraceLogSettingsRecord FromBytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> ToBytes() const;
};

class CTraceLogSettings {
public:
    static constexpr std::int32_t kDefaultLevel = 2; // Info
    static constexpr std::int32_t kDefaultSizeLimit = 1048576;

    // The settings of a configuration without a trace-logging section (5 files).
    CTraceLogSettings() = default;
    // Info, 1 MiB, but a file count of 0.
    explicit CTraceLogSettings(std::int32_t id) : m_id(id), m_logCountLimit(0) {}
    CTraceLogSettings(std::int32_t id, const TraceLogSettingsRecord& record)
        : m_id(id), m_level(record.Level), m_logSizeLimit(record.LogSizeLimit), m_logCountLimit(record.LogCountLimit)
    {
    }
    CTraceLogSettings(const CTraceLogSettings&) = default;
    CTraceLogSettings& operator=(const CTraceLogSettings&) = default;
    virtual ~CTraceLogSettings() = default;

    std::int32_t GetId() const noexcept { return m_id; }
    void SetId(std::int32_t id) noexcept { m_id = id; }
    // An ELogLevel: 0 Error, 1 Warning, 2 Info, 3 Trace.
    std::int32_t GetLevel() const noexcept { return m_level; }
    void SetLevel(std::int32_t level) noexcept { m_level = level; }
    std::int32_t GetLogSizeLimit() const noexcept { return m_logSizeLimit; }
    void SetLogSizeLimit(std::int32_t bytes) noexcept { m_logSizeLimit = bytes; }
    std::int32_t GetLogCountLimit() const noexcept { return m_logCountLimit; }
    void SetLogCountLimit(std::int32_t count) noexcept { m_logCountLimit = count; }

    TraceLogSettingsRecord GetRecord(TraceLogSettingsRecord& out) const;

private:
    std::int32_t m_id = -1;
    std::int32_t m_level = kDefaultLevel;
    std::int32_t m_logSizeLimit = kDefaultSizeLimit;
    std::int32_t m_logCountLimit = 5;
};
