#pragma once
// "kplat sc ...": the service control manager, as Windows' `sc.exe` has it, and the
// notices the system sends to services (shutdown, power events, display changes).
#include <ostream>
#include <string>
#include <vector>

namespace plat::tool {

// args: what follows "sc" on the command line. Returns the exit status.
int RunScCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace plat::tool
