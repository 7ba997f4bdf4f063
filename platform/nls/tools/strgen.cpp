// Build-time generator of compiled-in string tables:
//   kestrova_strgen <input.strings> <output.cpp> <output.h> <ModuleName> <0|1 program>
// turns a string-table text file (see StringTableText.h) into a C++ source that
// holds the table and a header that declares its module getter,
// KestrovaStrings_<ModuleName>(). A program's table also registers itself as the
// program module.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/nls/StringTableText.h"

namespace {

bool ValidName(const std::string& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// A char16_t literal that survives any compiler source character set.
std::string Literal(const std::u16string& text)
{
    std::string out = "u\"";
    char buf[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            const unsigned cp = 0x10000u + ((static_cast<unsigned>(c) - 0xD800u) << 10) + (text[i + 1] - 0xDC00u);
            std::snprintf(buf, sizeof buf, "\\U%08X", cp);
            out += buf;
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += "\\uFFFD"; // a lone surrogate cannot be written as a literal
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}

bool WriteIfChanged(const std::string& path, const std::string& content)
{
    std::ifstream old(path, std::ios::binary);
    if (old) {
        std::ostringstream existing;
        existing << old.rdbuf();
        if (existing.str() == content) return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::cerr << "usage: kestrova_strgen <input.strings> <output.cpp> <output.h> <ModuleName> <0|1>\n";
        return 2;
    }
    const std::string input = argv[1], cppPath = argv[2], headerPath = argv[3], name = argv[4];
    const bool program = std::string(argv[5]) == "1";
    if (!ValidName(name)) {
        std::cerr << "kestrova_strgen: the module name '" << name << "' is not a C++ identifier\n";
        return 2;
    }
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::cerr << input << ": cannot be read\n";
        return 1;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::vector<plat::StringTableEntry> entries;
    std::string error;
    if (!plat::ParseStringTable(bytes.str(), entries, error)) {
        std::cerr << input << ": " << error << "\n";
        return 1;
    }

    const std::string getter = "KestrovaStrings_" + name;
    std::ostringstream header;
    header << "#pragma once\n// Generated from " << input << " by kestrova_strgen; do not edit.\n"
           << "#include \"platform/nls/Resources.h\"\n\n"
           << "plat::ModuleHandle " << getter << "();\n";

    std::ostringstream cpp;
    cpp << "// Generated from " << input << " by kestrova_strgen; do not edit.\n"
        << "#include \"" << headerPath.substr(headerPath.find_last_of('/') + 1) << "\"\n\n"
        << "namespace {\nconst plat::StringResource kStrings[] = {\n";
    for (const auto& e : entries)
        cpp << "    {" << e.id << ", " << Literal(e.text) << ", " << e.text.size() << "},\n";
    cpp << "    {0, nullptr, 0},\n};\n} // namespace\n\n"
        << "plat::ModuleHandle " << getter << "()\n{\n"
        << "    static const plat::ResourceModule module(\"" << name << "\", kStrings, " << entries.size() << ");\n"
        << "    return &module;\n}\n";
    if (program)
        cpp << "\nnamespace {\n[[maybe_unused]] const bool kRegistered = plat::RegisterProgramModule(&" << getter
            << ");\n} // namespace\n";

    if (!WriteIfChanged(headerPath, header.str()) || !WriteIfChanged(cppPath, cpp.str())) {
        std::cerr << "kestrova_strgen: cannot write " << cppPath << "\n";
        return 1;
    }
    return 0;
}
