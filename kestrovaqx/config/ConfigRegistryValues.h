#pragma once
// The single values of the service key (Software\Quorlan\KestrovaQX below
// HKEY_LOCAL_MACHINE) that the configuration manager serves, and the free functions on
// the key that the power side uses. Every value is read fresh on each request, so
// an administrator's change takes effect without a restart; a value that cannot
// be read gives its default.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/Registry.h"

namespace configvalues {

inline constexpr std::u16string_view kServiceKey = u"Software\\Quorlan\\KestrovaQX";

inline constexpr std::u16string_view kEnableAdaptiveProfiles = u"EnableAdaptiveProfiles"; // bool, false
inline constexpr std::u16string_view kTurnOnDisplayOnWake = u"TurnOnDisplayOnWake";       // bool, false
inline constexpr std::u16string_view kAdaptiveThreshold = u"AdaptiveThreshold";           // thousandths, 800
inline constexpr std::u16string_view kPreventNarcolepsy = u"PreventNarcolepsy";           // bool, false
inline constexpr std::u16string_view kPreventNarcolepsyDefaultMinutes = u"PreventNarcolepsyDefaultMinutes"; // 30
inline constexpr std::u16string_view kConfigSource = u"ConfigSource";                     // 0 server, 1 XML
inline constexpr std::u16string_view kServerId = u"ServerId";                             // at most 260 characters
inline constexpr std::u16string_view kAlwaysOn = u"AlwaysOn";                             // bool, false
inline constexpr std::u16string_view kKeepAliveInterval = u"KeepAliveInterval";           // 0
inline constexpr std::u16string_view kPreferredGroup = u"PreferredGroup";                 // at most 32 characters
inline constexpr std::u16string_view kMeasuredPowerExtension = u"MeasuredPowerExtension"; // at most 260 characters
inline constexpr std::u16string_view kOverrideBrindle = u"OverrideBrindle";               // bool, false
inline constexpr std::u16string_view kPreKestrovaSchemeID = u"PreKestrovaSchemeID";       // text, empty
// The management server: "ServerList" (REG_MULTI_SZ of host:port, tried in order)
// or else "ServerName" and "ServerPort"; ports 1 to 65535.
inline constexpr std::u16string_view kServerList = u"ServerList";                         // at most 5202 bytes read
inline constexpr std::u16string_view kServerName = u"ServerName";                         // at most 260 characters
inline constexpr std::u16string_view kServerPort = u"ServerPort";                         // DWORD
inline constexpr std::u16string_view kMaxReconnectInterval = u"MaxReconnectInterval";     // seconds, 625

inline constexpr std::int32_t kDefaultAdaptiveThreshold = 800;
inline constexpr std::int32_t kDefaultNarcolepsyMinutes = 30;
inline constexpr std::size_t kMaxServerIdChars = 260;
inline constexpr std::size_t kMaxPreferredGroupChars = 32;
inline constexpr std::size_t kMaxExtensionPathChars = 260;
inline constexpr std::size_t kMaxServerListBytes = 5202;
inline constexpr std::size_t kMaxServerNameChars = 260;
inline constexpr std::uint32_t kDefaultMaxReconnectSeconds = 625;

// Opens the service key below HKEY_LOCAL_MACHINE (keyPath, the service key unless
// a test names another) for this one access; an empty key when it cannot be
// opened, with the Win32 code in *error (may be null). With create set a missing
// key is created.
plat::RegKey OpenServiceKey(std::u16string_view keyPath, REGSAM access, bool create, LONG* error = nullptr);

// A string value of at most maxChars characters (up to its first NUL); false when
// it is missing, not REG_SZ or longer.
bool ReadBoundedString(HKEY key, std::u16string_view valueName, std::size_t maxChars, std::u16string& out);

} // namespace configvalues

// "OverrideBrindle": the user has set the enforced profile aside. Reads give false
// when the value or the key is missing; writes raise COSException on failure.
bool ReadOverrideBrindleFlag();
void WriteOverrideBrindleFlag(bool value);
// "PreKestrovaSchemeID": the power scheme that was active before the service took
// over. Reads give an empty text when it is missing; writes raise.
std::u16string ReadPreKestrovaSchemeId();
void WritePreKestrovaSchemeId(const std::u16string& schemeId);
