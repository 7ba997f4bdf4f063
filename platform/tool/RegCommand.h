#pragma once
// "kplat reg ...": query, add and delete registry values and keys (see README.md).
#include <ostream>
#include <string>
#include <vector>

namespace plat::tool {

// args: what follows "reg" on the command line. Returns the exit status.
int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace plat::tool
