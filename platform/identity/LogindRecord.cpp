#include "platform/identity/LogindRecord.h"

#include <algorithm>
#include <sstream>

namespace plat::logind {

std::optional<std::string> FieldOf(const std::string& record, std::string_view key)
{
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

bool IsSessionName(std::string_view name)
{
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

} // namespace plat::logind
