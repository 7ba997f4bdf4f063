// QXExit: the external shutdown program the service starts for a shutdown.
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/identity/ProcessTable.h"
#include "shutdown/ServiceProtocol.h"

int main(int argc, char** argv)
{
    try {
        plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
        const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        return QXExitMain(arguments, plat::Clock(), std::cout, std::cerr);
    } catch (const std::exception& e) {
        // No shutdown was asked for: the service sees the failure in the exit code.
        std::cerr << "QXExit: " << e.what() << "\n";
        return 1;
    }
}
