// Fuzz entry point of the profile blob reader. A rejected blob must end in a
// sanity failure; whatever the reader kept must write a blob that reads back to
// the same profile. Anything else (another exception, a crash, a sanitizer report,
// a profile that changes on its way through) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/testsupport/QuietEventLog.h"
#include "common/QuorlanException.h"
#include "kestrovaqx/config/SerializableProfile.h"

namespace {

bool SameProfile(const CSerializableProfile& a, const CSerializableProfile& b)
{
    return a.Description == b.Description && a.ShowTaskBarIcon == b.ShowTaskBarIcon &&
           a.AllowCustomScheme == b.AllowCustomScheme && a.RequirePasswordOnWake == b.RequirePasswordOnWake &&
           a.Tasks == b.Tasks && a.Schemes == b.Schemes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testsupport::QuietEventLogOnce();
    CSerializableProfile read;
    try {
        read.Deserialize(std::span<const std::uint8_t>(data, size));
    } catch (const CQuorlanException&) {
    }
    CSerializableProfile again;
    again.Deserialize(read.Serialize());
    if (!SameProfile(read, again)) std::abort();
    return 0;
}
