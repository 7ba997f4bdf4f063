#pragma once
// systemd-logind's state files ("/run/systemd/sessions/<name>", the seats'), read
// alike by the process table and the session list.

#include <optional>
#include <string>
#include <string_view>

namespace plat::logind {

// The value of "KEY=value" in an environment-style record.
std::optional<std::string> FieldOf(const std::string& record, std::string_view key);

// logind names sessions with letters and digits ("2", "c1"); anything else in a
// record is not used as a file name.
bool IsSessionName(std::string_view name);

} // namespace plat::logind
