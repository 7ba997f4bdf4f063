// kplat: shows and changes the simulated machine state (see README.md).
#include <iostream>
#include <string>
#include <vector>

#include "platform/tool/PowerCommand.h"
#include "platform/tool/RegCommand.h"
#include "platform/tool/RegSvr32Command.h"
#include "platform/tool/ScCommand.h"
#include "platform/tool/ScriptCommand.h"
#include "platform/tool/SessionCommand.h"
#include "platform/tool/WindowCommand.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "reg")
        return plat::tool::RunRegCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
    if (!args.empty() && args[0] == "regsvr32")
        return plat::tool::RunRegSvr32Command({args.begin() + 1, args.end()}, std::cout, std::cerr);
    if (!args.empty() && args[0] == "power")
        return plat::tool::RunPowerCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
    if (!args.empty() && args[0] == "sc")
        return plat::tool::RunScCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
    if (!args.empty() && args[0] == "session")
        return plat::tool::RunSessionCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
    if (!args.empty() && args[0] == "script")
        return plat::tool::RunScriptCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
    if (!args.empty() && args[0] == "window")
        return plat::tool::RunWindowCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
    std::cerr << "usage: kplat reg (query|add|delete) <KEY> [options]\n"
                 "       kplat regsvr32 [/u] <LIBRARY>\n"
                 "       kplat power <command> [arguments]   (kplat power help)\n"
                 "       kplat sc <command> [arguments]      (kplat sc help)\n"
                 "       kplat session (query|logon <USER>|logoff [/inputsync]|clear)\n"
                 "       kplat script (keygen|sign|verify|cert) <files>\n"
                 "       kplat window (list|add <PID> <CLASS> [<TITLE>] [/hidden]|remove <HANDLE>|click <HANDLE>|\n"
                 "                     text <HANDLE> [<TEXT>]|select <HANDLE> <TEXT>|post <HANDLE|broadcast> <MESSAGE> [<W> <L>]|\n"
                 "                     input (move <X> <Y>|click|keys <KEYS>))\n";
    return 2;
}
