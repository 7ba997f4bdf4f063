#pragma once
// "kplat window ...": lists, adds and removes the top-level windows of the
// simulated desktop (see README.md).
#include <ostream>
#include <string>
#include <vector>

namespace plat::tool {

// args: what follows "window" on the command line. Returns the exit status.
int RunWindowCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace plat::tool
