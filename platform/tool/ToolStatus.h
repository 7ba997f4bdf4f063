#pragma once
// What every kplat command shares: its exit statuses and the way it rejects a
// malformed command line.
#include <ostream>
#include <string>

namespace plat::tool {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Writes "ERROR: <why>" and the command's usage text to err; returns kUsage.
int UsageError(std::ostream& err, const std::string& why, const char* usageText);

} // namespace plat::tool
