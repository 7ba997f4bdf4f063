#pragma once
// What an installer hands a custom action: its session, reduced to what the
// actions use. The property "CustomActionData" (the deferred action's data) and
// the standard output of the installer's process, where the actions write their
// diagnostics (they are not shown to the user). Tests keep the output in memory.
#include <cstdio>
#include <optional>
#include <string>

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

namespace kestrovaqxcant {

// The installation fails (Windows Installer's ERROR_INSTALL_FAILURE).
inline constexpr UINT ERROR_INSTALL_FAILURE = 1603;

class InstallerSession {
public:
    // out: where the diagnostics go as they are written (nullptr: only kept).
    explicit InstallerSession(std::optional<std::string> customActionData, std::FILE* out = nullptr);

    // The property's text (UTF-8); nullopt when the installer did not set it.
    const std::optional<std::string>& CustomActionData() const noexcept { return m_customActionData; }

    // The C run time's formatted output.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Everything written so far.
    const std::string& Output() const noexcept { return m_output; }

private:
    std::optional<std::string> m_customActionData;
    std::FILE* m_out;
    std::string m_output;
};

} // namespace kestrovaqxcant
