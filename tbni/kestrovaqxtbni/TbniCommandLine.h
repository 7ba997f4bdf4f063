#pragma once
// The program's command line: the whole line, at most 260 characters (the rest
// is cut), split at blanks, tabs and line feeds; each token compared without
// regard to case. Tokens it does not know are ignored.
//   -quit, -uninstall  post WM_QUIT to the running instance of the session, end with 0
//   -dontstart         end with 0 without starting
//   -install           start (the default)
#include <string>
#include <string_view>

inline constexpr std::size_t kTbniCommandLineUnits = 260;

struct TbniCommandLine {
    bool quitRunning = false;
    bool dontStart = false;
    // The program starts only when neither is set.
    bool Starts() const { return !quitRunning && !dontStart; }
};

TbniCommandLine ParseTbniCommandLine(std::u16string_view line);
// The arguments after the program's name joined with blanks, as Windows hands a
// program its line.
std::u16string JoinArguments(int argc, char** argv);
