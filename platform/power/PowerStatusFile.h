#pragma once
// The simulated AC/battery state that `kplat power ac|battery` sets, kept in a file
// under the state root ($KESTROVA_ROOT/power/status.txt) so that every process of
// the simulated machine sees the same state. A process takes the file's state as
// its power status with ApplyPowerStatusFile (the power status of PowerStatus.h
// then reports it), and may watch PowerStatusFilePath for changes.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/WinTypes.h"
#include "platform/power/PowerStatus.h"

namespace plat {

std::string PowerStatusFilePath();
// A whole record is under 200 bytes; a bigger file is refused unread
// (ERROR_FILE_TOO_LARGE), as is a link, FIFO or folder in its place
// (ERROR_ACCESS_DENIED).
inline constexpr std::uint64_t kPowerStatusFileMaxSize = 4096;

// Writes the state (replacing the file whole), or removes the file for nullopt:
// the machine's own status applies again.
DWORD WritePowerStatusFile(const std::optional<PowerStatusOverride>& status);
// nullopt when there is no file; ERROR_INVALID_DATA (and nothing read) for a file
// that is not a whole status record.
DWORD ReadPowerStatusFile(std::optional<PowerStatusOverride>* status);
// Makes the file's state this process's power status (SetPowerStatusOverride),
// or the machine's own status when there is no file. A damaged file changes
// nothing and gives ERROR_INVALID_DATA.
DWORD ApplyPowerStatusFile();

} // namespace plat
