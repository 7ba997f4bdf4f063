#pragma once
// "kplat power ...": shows and changes the power schemes, the simulated AC/battery
// state and the power journal (see README.md).
#include <ostream>
#include <string>
#include <vector>

namespace plat::tool {

// args: what follows "power" on the command line. Returns the exit status.
int RunPowerCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace plat::tool
