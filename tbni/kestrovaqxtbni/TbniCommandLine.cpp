#include "tbni/kestrovaqxtbni/TbniCommandLine.h"

#include "platform/base/Text.h"

TbniCommandLine ParseTbniCommandLine(std::u16string_view line)
{
    line = plat::CutToUnits(line, kTbniCommandLineUnits);
    TbniCommandLine result;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(u" \t\n", at);
        if (start == std::u16string_view::npos) break;
        std::size_t end = line.find_first_of(u" \t\n", start);
        if (end == std::u16string_view::npos) end = line.size();
        const std::u16string token = plat::ToUpperCopy(line.substr(start, end - start));
        if (token == u"-QUIT" || token == u"-UNINSTALL")
            result.quitRunning = true;
        else if (token == u"-DONTSTART")
            result.dontStart = true;
        at = end;
    }
    return result;
}

std::u16string JoinArguments(int argc, char** argv)
{
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += u' ';
        line += plat::Utf8ToUtf16(argv[i]);
    }
    return line;
}
