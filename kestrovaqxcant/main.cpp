// kestrovaqxcant: runs one installer custom action, as a package's maintainer
// scripts would (scripts/install.sh).
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kestrovaqxcant/CustomActions.h"
#include "platform/identity/ProcessTable.h"

int main(int argc, char** argv)
{
    try {
        plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        return kestrovaqxcant::RunCustomActionProgram(args, stdout, stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrovaqxcant: %s\n", e.what());
        return 1;
    }
}
