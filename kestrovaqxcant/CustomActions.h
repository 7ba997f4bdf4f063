#pragma once
// The installer's custom actions, as a Debian package's maintainer scripts run
// them (scripts/install.sh): each takes the installer session and gives a Windows
// result. They work through the platform's stand-ins only (service control
// manager, registry, process table, files), never through the rest of the client.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kestrovaqxcant/InstallerSession.h"

namespace kestrovaqxcant {

// The service's registry key below HKEY_LOCAL_MACHINE, and the session agent's
// COM application identifier.
inline constexpr std::u16string_view kServiceKey = u"Software\\Quorlan\\KestrovaQX";
inline constexpr std::u16string_view kAgentAppId = u"{A6405C1F-3362-427B-9D0C-14A4E558CF03}";

// Stops the service "KestrovaQX" (waits on the process-wide clock, at most 30 s),
// then ends the session agents and notification-area programs that run from the
// installation folder (the service key's "InstallDir"). Always 0.
UINT CAStopClientProcesses(InstallerSession& session);
// "RunAs" = "INTERACTIVE USER" under HKCR\APPID\<agent's AppID>: 0, or 1 when the
// key cannot be opened or the value not set.
UINT CADcomPermRunAs(InstallerSession& session);
// Trusts the Ed25519 key of every "*.cer" in the folder "CustomActionData" names:
// each key not yet there becomes a line of "ScriptSigningKeys.txt" in the
// configuration folder (<DataDir>/Config). 0; ERROR_FILE_NOT_FOUND (2) or
// ERROR_PATH_NOT_FOUND (3) when the folder holds no certificate or is missing;
// ERROR_INSTALL_FAILURE when the property is not set, a folder or file fails the
// trusted-file check, a certificate cannot be used, or the trust file cannot be
// read or written (then nothing is added).
UINT CAInstallCert(InstallerSession& session);
// Deletes the settings that versions before 3 kept and that mean something else
// now. Always 0.
UINT CARemoveRegistry(InstallerSession& session);

using CustomAction = UINT (*)(InstallerSession&);
// The action of the exported name; nullptr for any other.
CustomAction FindCustomAction(std::string_view name);

// The runner: "kestrovaqxcant <action> [CustomActionData]". Writes the action's
// diagnostics, then "<action> returned <n>", to out; exits 0 for 0, 1 for any other
// result, 2 (with the usage on err) for a malformed command line.
int RunCustomActionProgram(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace kestrovaqxcant
