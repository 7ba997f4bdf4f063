#pragma once
// The power-scheme store: the machine's power schemes, the catalogue of power
// settings they give values to, and the active scheme (see README.md).
//
// Every call answers with a Win32 code and, when it fails, leaves the same code as
// the thread's last error: ERROR_FILE_NOT_FOUND (2) for a scheme, subgroup or
// setting that does not exist, ERROR_ALREADY_EXISTS (183) for one that does,
// ERROR_NO_MORE_ITEMS (259) at the end of an enumeration, ERROR_ACCESS_DENIED (5)
// for deleting the active scheme, ERROR_INVALID_PARAMETER (87) for a null pointer,
// ERROR_INVALID_DATA (13) when the store file is damaged (it is then left as it is).
//
// A scheme pointer, a subgroup pointer and a setting pointer address a value the
// way Windows does; settings outside any subgroup live in NO_SUBGROUP_GUID.
// Friendly names and descriptions are those of the setting when a setting is
// given, else of the subgroup when one is given (along with a scheme,
// NO_SUBGROUP_GUID means no subgroup), else of the scheme. Writing a text, a
// possible setting, a default index or the attributes of a setting that its
// (existing) subgroup does not hold yet creates that setting, as the
// registry-backed original does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"
#include "platform/com/Guid.h"
#include "platform/power/PowerSettingGuids.h"

// PowerEnumerate: what is enumerated.
inline constexpr DWORD ACCESS_SCHEME = 16;
inline constexpr DWORD ACCESS_SUBGROUP = 17;
inline constexpr DWORD ACCESS_INDIVIDUAL_SETTING = 18;

// Setting attributes.
inline constexpr DWORD POWER_ATTRIBUTE_HIDE = 1;

namespace plat {

// The active scheme; GUID_NULL when the store names none (a damaged hand edit).
DWORD PowerGetActiveScheme(GUID* active);
DWORD PowerSetActiveScheme(const GUID* scheme);

// A value index of a scheme: the scheme's own value, else the setting's default.
DWORD PowerReadACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* index);
DWORD PowerReadDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* index);
DWORD PowerWriteACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index);
DWORD PowerWriteDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index);

DWORD PowerReadFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string* name);
DWORD PowerWriteFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string_view name);
DWORD PowerReadDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string* text);
DWORD PowerWriteDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string_view text);

// Copies a scheme (texts and values) to *destination; a GUID_NULL destination is
// replaced by a new identifier.
DWORD PowerDuplicateScheme(const GUID* source, GUID* destination);
DWORD PowerDeleteScheme(const GUID* scheme);

// The index-th scheme (ACCESS_SCHEME, in the order they were made), subgroup
// (ACCESS_SUBGROUP) or setting of the subgroup (ACCESS_INDIVIDUAL_SETTING).
DWORD PowerEnumerate(DWORD accessFlags, const GUID* subgroup, DWORD index, GUID* out);

// subgroup == setting creates a subgroup; otherwise a setting of an existing subgroup.
DWORD PowerCreateSetting(const GUID* subgroup, const GUID* setting);
DWORD PowerCreatePossibleSetting(const GUID* subgroup, const GUID* setting, DWORD index);
DWORD PowerWritePossibleFriendlyName(const GUID* subgroup, const GUID* setting, DWORD index, std::u16string_view name);
// ERROR_FILE_NOT_FOUND when the setting has no possible setting of that index.
DWORD PowerReadPossibleFriendlyName(const GUID* subgroup, const GUID* setting, DWORD index, std::u16string* name);
// The default index that schemes without a value of their own read. The scheme
// is a personality: one of the three default scheme GUIDs (ERROR_INVALID_PARAMETER
// for any other), whether or not that scheme still exists.
DWORD PowerWriteACDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index);
DWORD PowerWriteDCDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index);
// The attributes of a setting, or of the subgroup when setting is null.
DWORD PowerReadSettingAttributes(const GUID* subgroup, const GUID* setting, DWORD* attributes);
DWORD PowerWriteSettingAttributes(const GUID* subgroup, const GUID* setting, DWORD attributes);

// The range of a numeric setting (time-outs, percentages), for display.
struct PowerValueRange {
    DWORD minimum = 0;
    DWORD maximum = 0;
    DWORD increment = 1;
    std::u16string unit;
};
// ERROR_FILE_NOT_FOUND when the setting is not numeric (it has possible settings).
DWORD PowerReadValueRange(const GUID* subgroup, const GUID* setting, PowerValueRange* range);

// The store file ($KESTROVA_ROOT/power/schemes.txt). A store larger than this is
// refused (ERROR_FILE_TOO_LARGE) rather than read, and a change that would make it
// larger is refused and not saved; a link, FIFO or anything but a regular file in
// its place gives ERROR_ACCESS_DENIED.
inline constexpr std::uint64_t kPowerSchemeStoreMaxSize = 4u << 20;
std::string PowerSchemeStorePath();

// For tests: how many times this process has read the store file and parsed it.
// The parsed store is kept and checked against the file's identity at each call,
// so an unchanged file is neither read nor parsed again (see README.md).
struct PowerSchemeStoreCounts {
    std::uint64_t reads = 0;
    std::uint64_t parses = 0;
};
PowerSchemeStoreCounts PowerSchemeStoreCountsForTesting();

// For tests: the next `count` calls of `function` ("PowerWriteACValueIndex", ...)
// whose scheme, subgroup or setting equals `target` (any call when unset) fail
// with `code`; count -1 for every call. The thread's last error becomes
// `lastError` when given, else `code`.
struct PowerFailure {
    std::string function;
    DWORD code = 0;
    std::optional<GUID> target;
    int count = 1;
    std::optional<DWORD> lastError;
};
void PowerInjectFailure(PowerFailure failure);
void PowerClearInjectedFailures();

} // namespace plat
