#pragma once
// InitiateSystemShutdownEx and AbortSystemShutdown over the simulated machine.
//
// For this PC (no host) a request is kept as the pending shutdown in
// $KESTROVA_ROOT/power/pending-shutdown.txt (its deadline, force, reboot, reason
// and message) and journaled as InitiateShutdown; an abort removes it and
// journals AbortShutdown. A second request while one is pending fails with
// ERROR_SHUTDOWN_IN_PROGRESS (1115); an abort with none pending, or once its
// deadline has passed (the shutdown then is under way), with
// ERROR_NO_SHUTDOWN_IN_PROGRESS (1116). Nothing is ever shut down.
//
// Another host: Linux PCs offer no remote-shutdown service, so every call fails
// with RPC_S_SERVER_UNAVAILABLE (1722), as a Windows PC that does not answer.
// A message over kMaxShutdownMessage characters or a host over kMaxShutdownHost
// is refused with ERROR_INVALID_PARAMETER, never cut.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

namespace plat {

inline constexpr std::size_t kMaxShutdownMessage = 512;
inline constexpr std::size_t kMaxShutdownHost = 255;

namespace power_action {
inline constexpr std::string_view kInitiateShutdown = "InitiateShutdown";
inline constexpr std::string_view kAbortShutdown = "AbortShutdown";
} // namespace power_action

// FALSE_ with the last error on failure. The time-out is in seconds (0: at once).
BOOL InitiateSystemShutdownEx(const std::optional<std::u16string>& host, const std::optional<std::u16string>& message,
                              DWORD timeoutSeconds, BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason);
BOOL InitiateSystemShutdown(const std::optional<std::u16string>& host, const std::optional<std::u16string>& message,
                            DWORD timeoutSeconds, BOOL forceAppsClosed, BOOL rebootAfterShutdown);
BOOL AbortSystemShutdown(const std::optional<std::u16string>& host);

struct PendingShutdown {
    FILETIME deadline = 0;
    bool force = false;
    bool reboot = false;
    DWORD reason = 0;
    std::u16string message;
};
// ERROR_SUCCESS with the pending shutdown (nullopt when none), or the read's error.
DWORD ReadPendingShutdown(std::optional<PendingShutdown>* pending);

// For tests: makes the next `count` requests for this PC fail with the code
// (ERROR_MACHINE_LOCKED, say); 0 clears it.
void SetInitiateShutdownFailure(DWORD code, int count = 1);

} // namespace plat
