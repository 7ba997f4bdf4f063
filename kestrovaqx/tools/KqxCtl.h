#pragma once
// kqxctl: what the running service says about itself, through its COM object
// (as the status window and the property page read it).
//
//   kqxctl status    connection, client status, monitoring, trace log,
//                    protection, wake-on-LAN proxy, profile enabled, override
//                    allowed and set
//   kqxctl profile   the enforced profile: its flags, tasks and schemes
//
// Exit codes: 0 done; 1 a call failed (its HRESULT and text on standard error);
// 2 a bad command line.
#include <ostream>
#include <string>
#include <vector>

// args: the words after the program's name.
int KqxCtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
