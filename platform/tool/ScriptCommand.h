#pragma once
// "kplat script ...": makes signing keys, signs scripts and checks them as the
// client does (see README.md).
#include <ostream>
#include <string>
#include <vector>

namespace plat::tool {

// args: what follows "script" on the command line. Returns the exit status.
int RunScriptCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace plat::tool
