#include <iostream>

#include "kestrovaqx/tools/KqxCtl.h"

int main(int argc, char** argv)
{
    return KqxCtlMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
