// Fuzz entry point of the usage files' readers. The input is read both as a
// history and as a day in progress. A rejected text must end in a sanity failure;
// whatever was read must write a text that reads back to the same records.
// Anything else (another exception, a crash, a sanitizer report, records that
// change on their way through) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/QuorlanException.h"
#include "common/testsupport/QuietEventLog.h"
#include "kestrovaqx/usage/UsageVec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testsupport::QuietEventLogOnce();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<UsageVec> records;
    try {
        CUsageTextReader reader(text);
        UsageVec record;
        while (reader.Read(record)) records.push_back(record);
    } catch (const CQuorlanException&) {
    }
    std::string written;
    for (const UsageVec& record : records) written += ToText(record);
    CUsageTextReader again(written);
    UsageVec record;
    for (const UsageVec& expected : records)
        if (!again.Read(record) || !(record == expected)) std::abort();
    if (again.Read(record)) std::abort();

    try {
        const PartialUsage partial = ParsePartialUsage(text);
        const PartialUsage back = ParsePartialUsage(ToText(partial));
        if (back.year != partial.year || back.month != partial.month || back.day != partial.day ||
            back.lastMinute != partial.lastMinute || !(back.usage == partial.usage))
            std::abort();
    } catch (const CQuorlanException&) {
    }
    return 0;
}
