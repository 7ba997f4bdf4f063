// simapp: an application of the simulated desktop, from a description file or
// the built-in "editor". Prints its main window's handle once it takes messages.
#include <cstdio>
#include <string>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/window/simapp/App.h"

int main(int argc, char** argv)
{
    using namespace plat::window::simapp;
    if (argc != 2) {
        std::fprintf(stderr, "usage: simapp editor | simapp <DESCRIPTION FILE>\n");
        return 2;
    }
    const std::string what = argv[1];
    std::string text;
    if (what == "editor") {
        text = std::string(EditorDescription());
    } else {
        plat::files::CheckedFile file = plat::files::CheckedFile::OpenForRead(what, 1024 * 1024);
        if (!file || file.ReadAll(text) != ERROR_SUCCESS) {
            std::fprintf(stderr, "simapp: %s: cannot be read (%s)\n", what.c_str(), plat::Utf16ToUtf8(file.Reason()).c_str());
            return 2;
        }
    }
    Description description;
    std::size_t line = 0;
    std::string why;
    if (ParseDescription(text, &description, &line, &why) != ERROR_SUCCESS) {
        std::fprintf(stderr, "simapp: %s: line %zu: %s\n", what.c_str(), line, why.c_str());
        return 2;
    }
    return RunApp(description, stdout);
}
