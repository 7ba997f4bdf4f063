// kplat: shows and changes the simulated machine state (see README.md).
#include <iostream>
#include <string>
#include <vector>

#include "platform/tool/RegCommand.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "reg")
        return plat::tool::RunRegCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
    std::cerr << "usage: kplat reg (query|add|delete) <KEY> [options]\n";
    return 2;
}
