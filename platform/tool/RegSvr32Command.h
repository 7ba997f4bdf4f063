#pragma once
// "kplat regsvr32 [/u] <library>": loads an in-process server library and calls
// its DllRegisterServer (with /u its DllUnregisterServer), as Windows' regsvr32.
#include <ostream>
#include <string>
#include <vector>

namespace plat::tool {

// args: what follows "regsvr32". Prints the entry point's HRESULT; 0 when it
// succeeded, 1 when it failed or the library or its entry point could not be
// loaded, 2 for a malformed command line.
int RunRegSvr32Command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace plat::tool
