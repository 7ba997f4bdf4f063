#pragma once
// "kplat session ...": shows and changes who is logged on at the simulated
// machine's console (see README.md).
#include <ostream>
#include <string>
#include <vector>

namespace plat::tool {

// args: what follows "session" on the command line. Returns the exit status.
int RunSessionCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace plat::tool
